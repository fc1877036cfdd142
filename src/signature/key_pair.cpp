// Making publisher key pairs and signatures, and minisign's secret key file.
#include "signature/key_pair.h"

#include <sodium.h>

#include <cstring>

#include "signature/signature_check.h"
#include "signature/sodium_library.h"

namespace brisvane {
namespace {

// Makes Ed25519 key pairs, turns them into the text of minisign's secret key file and back, and
// signs file hashes with them. Writing and reading share one fixed byte array laid out by the
// offsets below, and base64 is only its outer form. The two directions mirror each other: writing
// stores the checksum and then encrypts, reading decrypts and then compares the checksum. The salt
// and limits therefore have to be in the array before the password is applied in either direction.
constexpr std::string_view SECRET_KEY_COMMENT = "untrusted comment: minisign encrypted secret key";
constexpr std::string_view SIGNATURE_ALGORITHM = "Ed";
constexpr std::string_view SCRYPT = "Sc";
constexpr std::string_view CHECKSUM_ALGORITHM = "B2";

// The file's bytes: algorithms, scrypt's salt and limits, then the part scrypt encrypts.
constexpr std::size_t SALT_AT = 6;
// The offsets add up to 38 and 46 for the two limits, 54 for the key id, 62 for the secret key,
// 126 for the checksum and 158 for the whole array. They are the file format, so changing one
// makes existing key files unreadable.
constexpr std::size_t OPS_AT = SALT_AT + 32;
constexpr std::size_t MEM_AT = OPS_AT + 8;
constexpr std::size_t KEY_ID_AT = MEM_AT + 8;
constexpr std::size_t SECRET_AT = KEY_ID_AT + 8;
constexpr std::size_t CHECKSUM_AT = SECRET_AT + 64;
constexpr std::size_t FILE_BYTES = CHECKSUM_AT + 32;
// 158 - 54 = 104 bytes: key id, secret key and checksum. Salt and limits stay in the clear because
// the reader needs them to derive the stream.
constexpr std::size_t ENCRYPTED_BYTES = FILE_BYTES - KEY_ID_AT;

using SecretKeyBytes = std::array<std::uint8_t, FILE_BYTES>;

// Format errors get the kind Malformed, which lets a caller tell them from password errors,
// reported as Untrusted.
std::unexpected<Error> invalid(const std::string& what) {
  return std::unexpected(Error{"invalid secret key file: " + what, ErrorKind::Malformed});
}

// Least significant byte first whatever the host's byte order: 33554432 (0x02000000) is stored as
// 00 00 00 02 00 00 00 00.
void store_le64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  // Starts at the most significant byte, so each shift makes room for the next lower one.
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// BLAKE2b-256 of the algorithm, the key id and the secret key: tells a right password.
std::array<std::uint8_t, 32> checksum_of(const SecretKeyBytes& bytes) {
  std::array<std::uint8_t, 32> checksum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum.size());
  crypto_generichash_update(&state, bytes.data(), 2);
  // The id and secret key must be in plain form here: before encryption when writing, after
  // decryption when reading.
  crypto_generichash_update(&state, bytes.data() + KEY_ID_AT, 8 + 64);
  crypto_generichash_final(&state, checksum.data(), checksum.size());
  return checksum;
}

// XORs the encrypted part with scrypt's stream for the password: encrypts and decrypts alike.
Status apply_password(SecretKeyBytes& bytes, const std::string& password) {
  std::array<std::uint8_t, ENCRYPTED_BYTES> stream{};
  const std::uint64_t ops = load_le64(bytes.data() + OPS_AT);
  const std::uint64_t mem = load_le64(bytes.data() + MEM_AT);
  // A failure returns before the array has been touched, so the caller still holds what it passed
  // in.
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                         bytes.data() + SALT_AT, ops, static_cast<std::size_t>(mem)) != 0) {
    return make_error("cannot derive the secret key file's key from the password (out of memory?)");
  }
  for (std::size_t i = 0; i < stream.size(); ++i) bytes[KEY_ID_AT + i] ^= stream[i];
  // The stream together with the encrypted file would give away the secret key.
  sodium_memzero(stream.data(), stream.size());
  return {};
}

}  // namespace

Result<KeyPair> generate_key_pair() {
  if (!sodium_ready()) return make_error("the signature library cannot start");
  KeyPair pair;
  // The id is drawn at random and not derived from the key; it only serves to match signatures to
  // keys.
  randombytes_buf(pair.public_key.id.data(), pair.public_key.id.size());
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret.data());
  return pair;
}

Result<std::string> format_secret_key_file(const KeyPair& pair, const std::optional<std::string>& password,
                                           const PasswordHardness& hardness) {
  if (!sodium_ready()) return make_error("the signature library cannot start");
  // Starts all zero, and the bytes not set below stay so; zeros at 2 and 3 mark a file without a
  // password.
  SecretKeyBytes bytes{};
  std::memcpy(bytes.data(), SIGNATURE_ALGORITHM.data(), 2);
  std::memcpy(bytes.data() + 4, CHECKSUM_ALGORITHM.data(), 2);
  std::memcpy(bytes.data() + KEY_ID_AT, pair.public_key.id.data(), 8);
  std::memcpy(bytes.data() + SECRET_AT, pair.secret.data(), 64);
  if (password) {
    // An unencrypted file keeps salt, limits and checksum zero, as minisign -W writes it.
    std::memcpy(bytes.data() + 2, SCRYPT.data(), 2);
    randombytes_buf(bytes.data() + SALT_AT, 32);
    store_le64(bytes.data() + OPS_AT, hardness.ops_limit);
    store_le64(bytes.data() + MEM_AT, hardness.mem_limit);
    // Taken while id and key are still plain, and stored before encrypting because the checksum
    // lies inside the encrypted part.
    const auto checksum = checksum_of(bytes);
    std::memcpy(bytes.data() + CHECKSUM_AT, checksum.data(), checksum.size());
    if (Status encrypted = apply_password(bytes, *password); !encrypted) {
      // When scrypt fails the array still holds the plain secret key.
      sodium_memzero(bytes.data(), bytes.size());
      return std::unexpected(encrypted.error());
    }
  }
  std::string text = std::string(SECRET_KEY_COMMENT) + "\n" + to_base64(bytes.data(), bytes.size()) + "\n";
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

namespace {

Result<SecretKeyBytes> decode_secret_key_file(std::string_view text) {
  if (!sodium_ready()) return make_error("the signature library cannot start");
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos || !text.starts_with("untrusted comment:")) {
    return invalid("the first line is not an untrusted comment");
  }
  std::string_view line = text.substr(end + 1);
  // Only the second line is read; whatever follows it is ignored.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  SecretKeyBytes bytes{};
  std::size_t length = 0;
  const char* stop = nullptr;
  // The array has room for exactly 158 bytes, so longer data fails in the decoder and shorter data
  // fails the length check. Decoding stops without an error at a foreign character, which the
  // comparison of `stop` with the line's end catches.
  if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &length, &stop,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      stop != line.data() + line.size() || length != bytes.size()) {
    return invalid("the key is not valid base64 of " + std::to_string(FILE_BYTES) + " bytes");
  }
  if (std::memcmp(bytes.data(), SIGNATURE_ALGORITHM.data(), 2) != 0 ||
      std::memcmp(bytes.data() + 4, CHECKSUM_ALGORITHM.data(), 2) != 0) {
    return invalid("unknown key algorithm");
  }
  const bool encrypted = std::memcmp(bytes.data() + 2, SCRYPT.data(), 2) == 0;
  // After this check the two bytes are either "Sc" or zero, which is why the callers need only
  // test bytes[2].
  if (!encrypted && (bytes[2] != 0 || bytes[3] != 0)) return invalid("unknown password algorithm");
  return bytes;
}

}  // namespace

Result<bool> secret_key_file_is_encrypted(std::string_view text) {
  ASSIGN_OR_RETURN(const SecretKeyBytes bytes, decode_secret_key_file(text));
  return bytes[2] != 0;
}

Result<KeyPair> parse_secret_key_file(std::string_view text, const std::optional<std::string>& password) {
  ASSIGN_OR_RETURN(SecretKeyBytes bytes, decode_secret_key_file(text));
  if (bytes[2] != 0) {
    if (!password) return std::unexpected(Error{"the secret key file needs a password", ErrorKind::Untrusted});
    // The limits come from the file: refuse ones that no key file of ours or minisign's uses
    // rather than let the file decide how much memory and time go into scrypt.
    const PasswordHardness most;
    // Must come before apply_password, which hands the limits to scrypt. Values equal to the
    // defaults pass; a memory limit of 1073741825 is refused.
    if (load_le64(bytes.data() + OPS_AT) > most.ops_limit || load_le64(bytes.data() + MEM_AT) > most.mem_limit) {
      return invalid("its password limits are higher than minisign's");
    }
    // Succeeds with a wrong password too and then leaves garbage in the array; only the checksum
    // below tells the difference.
    RETURN_IF_ERROR(apply_password(bytes, *password));
    const auto checksum = checksum_of(bytes);
    if (sodium_memcmp(checksum.data(), bytes.data() + CHECKSUM_AT, checksum.size()) != 0) {
      sodium_memzero(bytes.data(), bytes.size());
      return std::unexpected(Error{"wrong password for the secret key file", ErrorKind::Untrusted});
    }
  }
  KeyPair pair;
  std::memcpy(pair.public_key.id.data(), bytes.data() + KEY_ID_AT, 8);
  std::memcpy(pair.secret.data(), bytes.data() + SECRET_AT, 64);
  // libsodium's secret key ends with the public key.
  std::memcpy(pair.public_key.key.data(), pair.secret.data() + 32, 32);
  // The returned pair now carries the only copy of the key that this function leaves behind.
  sodium_memzero(bytes.data(), bytes.size());
  return pair;
}

SignatureFile sign_file_hash(const KeyPair& pair, const FileHash& hash, std::string untrusted_comment,
                             std::string trusted_comment) {
  (void)sodium_ready();
  SignatureFile signature;
  signature.untrusted_comment = std::move(untrusted_comment);
  signature.prehashed = true;
  signature.key_id = pair.public_key.id;
  // Signs the 64 bytes of the hash, not the file, which is what `prehashed` announces to the
  // verifier.
  crypto_sign_detached(signature.signature.data(), nullptr, hash.data(), hash.size(), pair.secret.data());
  signature.trusted_comment = std::move(trusted_comment);
  // Built from the signature object, so the signature and the trusted comment have to be filled in
  // first. The second signature ties the trusted comment to the first.
  const std::string message = global_signature_message(signature);
  crypto_sign_detached(signature.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), pair.secret.data());
  return signature;
}

}  // namespace brisvane
