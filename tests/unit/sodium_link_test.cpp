// Tests that libsodium links and computes right on this target: Ed25519, BLAKE2b and scrypt
// against published test vectors.
#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane {
namespace {

std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes(hex.size() / 2);
  size_t length = 0;
  EXPECT_EQ(0, sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr,
                              &length, nullptr));
  bytes.resize(length);
  return bytes;
}

std::string to_hex(const unsigned char* bytes, size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

class SodiumLinkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// RFC 8032, section 7.1, TEST 2: a key from its seed, a signature of the one-byte message 0x72.
TEST_F(SodiumLinkTest, Ed25519SignsAndVerifiesAsPublished) {
  const std::vector<unsigned char> seed =
      from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ASSERT_EQ(crypto_sign_SEEDBYTES, seed.size());
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(0, crypto_sign_seed_keypair(public_key, secret_key, seed.data()));
  EXPECT_EQ("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
            to_hex(public_key, sizeof public_key));

  unsigned char message[] = {0x72};
  unsigned char signature[crypto_sign_BYTES];
  ASSERT_EQ(0, crypto_sign_detached(signature, nullptr, message, sizeof message, secret_key));
  EXPECT_EQ("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
            to_hex(signature, sizeof signature));
  EXPECT_EQ(0, crypto_sign_verify_detached(signature, message, sizeof message, public_key));

  // One changed bit of the message or of the signature fails the check.
  message[0] ^= 1;
  EXPECT_EQ(-1, crypto_sign_verify_detached(signature, message, sizeof message, public_key));
  message[0] ^= 1;
  signature[10] ^= 1;
  EXPECT_EQ(-1, crypto_sign_verify_detached(signature, message, sizeof message, public_key));
}

// RFC 7693, appendix A: BLAKE2b-512 of "abc".
TEST_F(SodiumLinkTest, Blake2b512OfAbc) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  unsigned char hash[crypto_generichash_BYTES_MAX];
  ASSERT_EQ(64u, sizeof hash);
  ASSERT_EQ(0, crypto_generichash(hash, sizeof hash, abc, sizeof abc, nullptr, 0));
  EXPECT_EQ("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923",
            to_hex(hash, sizeof hash));
}

// RFC 7914, section 12, the second vector: "password" with salt "NaCl", N = 1024, r = 8, p = 16.
TEST_F(SodiumLinkTest, ScryptDerivesAsPublished) {
  const std::string password = "password";
  const std::string salt = "NaCl";
  unsigned char key[64];
  ASSERT_EQ(0, crypto_pwhash_scryptsalsa208sha256_ll(
                   reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                   reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), 1024, 8, 16, key,
                   sizeof key));
  EXPECT_EQ("fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640",
            to_hex(key, sizeof key));
}

}  // namespace
}  // namespace brisvane
