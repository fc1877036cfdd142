// Publisher signatures: minisign's key and signature files, checking and making signatures,
// and both directions with the real minisign tool where it is installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "signature/file_hash.h"
#include "signature/key_pair.h"
#include "signature/minisign_format.h"
#include "signature/signature_check.h"
#include "support/package_signing.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::write_text;

// A key file minisign 0.11 wrote (minisign -G -W), and a signature it made with that key of a
// file holding "hello\n" with the trusted comment "my trusted".
constexpr std::string_view MINISIGN_PUBLIC_KEY =
    "untrusted comment: minisign public key A5C1BAFD7B2D41CC\n"
    "RWTMQS17/brBpY0Zqi53BWhpAB3h0XknjGPXgBGrQqpfkgRl6qJOl9mG\n";
constexpr std::string_view MINISIGN_SIGNATURE =
    "untrusted comment: signature from minisign secret key\n"
    "RUTMQS17/brBpXXZx62YOYkqB0BVSt8W4yQ2F/qIFwtxm2tUBWLP3VNSgMQfQx8S3VPGroII2EIV9elCuL80Hq/MIVfNMiNl+w4=\n"
    "trusted comment: my trusted\n"
    "jKURUF3TX3eZ4uNNjtgjV8erLe0nkIc2bfzXdhokHS2z3naUAmHQ2KVwBOZ7oRKdvwx3xQATEMigO/+fVdYRBw==\n";

FileHash hash_of(std::string_view bytes) {
  FileHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

using testing::QUICK_HARDNESS;

TEST(SignatureFormatTest, MinisignsOwnFilesVerify) {
  auto keys = parse_public_keys(MINISIGN_PUBLIC_KEY);
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(key_id_text((*keys)[0].id), "A5C1BAFD7B2D41CC");
  EXPECT_EQ(format_public_key((*keys)[0]), MINISIGN_PUBLIC_KEY);

  auto signature = parse_signature_file(MINISIGN_SIGNATURE);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(signature->prehashed);
  EXPECT_EQ(signature->trusted_comment, "my trusted");
  EXPECT_EQ(format_signature_file(*signature), MINISIGN_SIGNATURE);
  auto key = find_signing_key(*signature, *keys);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_TRUE(check_signature(*signature, *key, hash_of("hello\n")));
}

// minisign names the key in the comment of its public key file as printf's "%" PRIX64 does.
TEST(SignatureFormatTest, PublicKeyCommentDropsTheIdsLeadingZerosAsMinisignDoes) {
  PublicKey key;
  key.id = {0x4F, 0x92, 0xEF, 0x15, 0xAB, 0x7A, 0x1A, 0x04};
  EXPECT_EQ(key_id_text(key.id), "041A7AAB15EF924F");
  const std::string text = format_public_key(key);
  EXPECT_EQ(text.substr(0, text.find('\n')), "untrusted comment: minisign public key 41A7AAB15EF924F");
  auto read = parse_public_keys(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->front(), key);
}

TEST(SignatureFormatTest, KeyFilesWithSeveralKeysAndTheirFaults) {
  const KeyPair first = testing::make_key_pair();
  const KeyPair second = testing::make_key_pair();
  std::string both = format_public_key(first.public_key) + "\r\n\r\n" + format_public_key(second.public_key);
  auto keys = parse_public_keys(both);
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(*keys, (std::vector<PublicKey>{first.public_key, second.public_key}));

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string key_line = format_public_key(first.public_key).substr(MINISIGN_PUBLIC_KEY.find('\n') + 1);
  const Case cases[] = {
      {"", "no public key"},
      {"untrusted comment: only a comment\n\n", "no public key"},
      {"untrusted comment: x\nnot base64\n", "line 2: not a minisign public key"},
      // A signature line is base64 too, of the wrong length.
      {std::string(MINISIGN_SIGNATURE.substr(MINISIGN_SIGNATURE.find('\n') + 1, 101)), "line 1: not a minisign public key"},
      {"Q" + key_line.substr(1), "line 1: not a minisign public key"},  // algorithm "Ed" changed
  };
  for (const Case& c : cases) {
    auto parsed = parse_public_keys(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::Malformed);
  }
}

// minisign's own key file as editors and transfers leave it, and whether minisign 0.11 itself
// reads it: the key file rules follow the tool (the interop test below asks it again).
struct KeyFileVariant {
  const char* name;
  std::string text;
  std::string error;  // empty when the key is read
};

std::vector<KeyFileVariant> key_file_variants() {
  const std::string_view text = MINISIGN_PUBLIC_KEY;
  const std::string comment(text.substr(0, text.find('\n')));
  const std::string key(text.substr(comment.size() + 1, text.size() - comment.size() - 2));
  const std::string refused = "line 2: not a minisign public key";
  return {
      {"as minisign writes it", comment + "\n" + key + "\n", ""},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" + comment + "\n" + key + "\n", ""},
      {"CR LF", comment + "\r\n" + key + "\r\n", ""},
      {"a byte-order mark and CR LF", "\xEF\xBB\xBF" + comment + "\r\n" + key + "\r\n", ""},
      {"several CRs before the LF", comment + "\n" + key + "\r\r\r\n", ""},
      {"a CR and no LF at the end", comment + "\n" + key + "\r", ""},
      {"no line break at the end", comment + "\n" + key, ""},
      {"trailing spaces", comment + "\n" + key + "   \n", refused},
      {"a trailing tab", comment + "\n" + key + "\t\n", refused},
      {"a space before CR LF", comment + "\r\n" + key + " \r\n", refused},
      {"leading spaces", comment + "\n  " + key + "\n", refused},
      {"a byte-order mark before the key line", comment + "\n\xEF\xBB\xBF" + key + "\n", refused},
      {"a CR inside the key", comment + "\n" + key.substr(0, 10) + "\r" + key.substr(10) + "\n", refused},
      // The whole file is one line, beginning with the comment.
      {"CR alone as line break", comment + "\r" + key + "\r", "no public key"},
  };
}

TEST(SignatureFormatTest, KeyFilesAsEditorsSaveThem) {
  for (const KeyFileVariant& variant : key_file_variants()) {
    SCOPED_TRACE(variant.name);
    auto keys = parse_public_keys(variant.text);
    if (variant.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().message;
      ASSERT_EQ(keys->size(), 1u);
      EXPECT_EQ(key_id_text(keys->front().id), "A5C1BAFD7B2D41CC");
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message, variant.error);
      EXPECT_EQ(keys.error().kind, ErrorKind::Malformed);
    }
  }
}

TEST(SignatureFormatTest, SignatureFileFaults) {
  const std::string good(MINISIGN_SIGNATURE);
  const std::size_t second_line = good.find('\n') + 1;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid signature file: the first line is not an untrusted comment"},
      {good.substr(second_line), "invalid signature file: the first line is not an untrusted comment"},
      {std::string("untrusted comment: x\n") + "RUTM\ntrusted comment: y\nAAAA\n",
       "invalid signature file: the signature is not valid base64 of 74 bytes"},
      {good.substr(0, good.find("trusted comment: my")) + "my trusted\n" + good.substr(good.rfind('\n', good.size() - 2) + 1),
       "invalid signature file: the third line is not a trusted comment"},
      {good.substr(0, good.size() - 5) + "!!\n", "invalid signature file: the global signature is not valid base64 of 64 bytes"},
      {good + "more\n", "invalid signature file: text after the fourth line"},
      {"untrusted comment: " + std::string(MAX_UNTRUSTED_COMMENT_BYTES + 1, 'x') + "\n" + good.substr(second_line),
       "invalid signature file: a comment is too long"},
      {std::string(MAX_SIGNATURE_FILE_BYTES + 1, 'x'), "invalid signature file: too large"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_signature_file(c.text);
    ASSERT_FALSE(parsed) << c.text.substr(0, 200);
    EXPECT_EQ(parsed.error().message, c.error) << c.text.substr(0, 200);
  }
  // Lines written on Windows end in CR LF.
  std::string crlf;
  for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto parsed = parse_signature_file(crlf);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->trusted_comment, "my trusted");
  // minisign drops every CR before a line feed, and signs the trusted comment without them:
  // the comment reads, and writes back, as it was signed.
  std::string crs = good;
  crs.insert(crs.find("my trusted") + std::string("my trusted").size(), "\r\r\r");
  parsed = parse_signature_file(crs);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->trusted_comment, "my trusted");
  auto again = parse_signature_file(format_signature_file(*parsed));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *parsed);
}

TEST(SignatureCheckTest, WhatTheSignatureProves) {
  const KeyPair pair = testing::make_key_pair();
  const KeyPair stranger = testing::make_key_pair();
  const std::vector<PublicKey> trusted{stranger.public_key, pair.public_key};
  const FileHash hash = hash_of("package bytes");
  const SignatureFile signed_file = sign_file_hash(pair, hash, "untrusted", "timestamp:1");

  struct Case {
    const char* name;
    std::function<void(SignatureFile&, FileHash&)> change;
    std::string error;  // empty: the signature holds
  };
  const std::string unknown = "signed by an unknown key " + key_id_text(stranger.public_key.id);
  const Case cases[] = {
      {"unchanged", [](SignatureFile&, FileHash&) {}, ""},
      {"untrusted comment", [](SignatureFile& s, FileHash&) { s.untrusted_comment = "anything"; }, ""},
      {"other file", [](SignatureFile&, FileHash& h) { h[0] ^= 1; }, "signature does not match"},
      {"signature byte", [](SignatureFile& s, FileHash&) { s.signature[10] ^= 1; }, "signature does not match"},
      {"trusted comment", [](SignatureFile& s, FileHash&) { s.trusted_comment = "timestamp:2"; }, "signature does not match"},
      {"global signature", [](SignatureFile& s, FileHash&) { s.global_signature[63] ^= 1; }, "signature does not match"},
  };
  for (const Case& c : cases) {
    SignatureFile signature = signed_file;
    FileHash checked = hash;
    c.change(signature, checked);
    auto key = find_signing_key(signature, trusted);
    ASSERT_TRUE(key) << c.name;
    Status result = check_signature(signature, *key, checked);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      EXPECT_EQ(result.error().kind, ErrorKind::Untrusted) << c.name;
    }
  }

  const SignatureFile by_stranger = sign_file_hash(stranger, hash, "", "");
  auto found = find_signing_key(by_stranger, std::vector<PublicKey>{pair.public_key});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, unknown);
  EXPECT_EQ(found.error().kind, ErrorKind::Untrusted);

  SignatureFile legacy = signed_file;
  legacy.prehashed = false;
  found = find_signing_key(legacy, trusted);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message,
            "the signature is in the legacy form: sign the package again with a current minisign or brisvane-pack");
}

TEST(SecretKeyFileTest, RoundTripsWithAndWithoutPassword) {
  const KeyPair pair = testing::make_key_pair();
  auto plain = format_secret_key_file(pair, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(secret_key_file_is_encrypted(*plain).value_or(true), false);
  auto read = parse_secret_key_file(*plain, std::nullopt);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->public_key, pair.public_key);
  EXPECT_EQ(read->secret, pair.secret);

  auto locked = format_secret_key_file(pair, "correct horse", QUICK_HARDNESS);
  ASSERT_TRUE(locked);
  EXPECT_EQ(secret_key_file_is_encrypted(*locked).value_or(false), true);
  read = parse_secret_key_file(*locked, "correct horse");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->secret, pair.secret);
  struct Case {
    std::optional<std::string> password;
    std::string error;
  };
  for (const Case& c : {Case{"wrong", "wrong password for the secret key file"},
                        Case{std::nullopt, "the secret key file needs a password"}}) {
    auto refused = parse_secret_key_file(*locked, c.password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
  // The file names scrypt's limits; a file asking for more than minisign ever does is refused
  // before any memory goes into it.
  auto greedy =
      format_secret_key_file(pair, "pw", PasswordHardness{QUICK_HARDNESS.ops_limit, QUICK_HARDNESS.mem_limit * 1024});
  ASSERT_TRUE(greedy);
  auto refused = parse_secret_key_file(*greedy, "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid secret key file: its password limits are higher than minisign's");
  auto bytes = parse_secret_key_file("untrusted comment: x\nAAAA\n", std::nullopt);
  EXPECT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "invalid secret key file: the key is not valid base64 of 158 bytes");
}

// The real minisign tool, when it is installed (the Linux test set-up installs it).
class MinisignInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = testing::find_minisign();
    if (!tool_) GTEST_SKIP() << "minisign is not installed here";
    write_text(dir_ / "package.zip", "the package's bytes\n");
  }

  // Runs minisign with `args` in the test folder, its standard input fed `input`.
  int minisign(const std::vector<std::string>& args, const std::string& input = "") {
    return testing::run_minisign(*tool_, dir_.path(), args, input);
  }

  std::optional<std::filesystem::path> tool_;
  testing::TempDir dir_;
};

TEST_F(MinisignInteropTest, MinisignVerifiesWhatWeSignAndRecreatesOurPublicKey) {
  const KeyPair pair = testing::make_key_pair();
  write_text(dir_ / "key.pub", format_public_key(pair.public_key));
  testing::sign_package(dir_ / "package.zip", pair, "timestamp:1\tfile:package.zip");
  EXPECT_EQ(minisign({"-V", "-q", "-p", "key.pub", "-m", "package.zip"}), 0);
  // A changed byte fails there too.
  write_text(dir_ / "package.zip", "the package's bytes!\n");
  EXPECT_NE(minisign({"-V", "-q", "-p", "key.pub", "-m", "package.zip"}), 0);

  // Our unencrypted and encrypted secret key files are minisign's: it signs with both and
  // recreates the same public key file from them.
  auto plain = format_secret_key_file(pair, std::nullopt);
  auto locked = format_secret_key_file(pair, "pw", QUICK_HARDNESS);
  ASSERT_TRUE(plain && locked);
  write_text(dir_ / "plain.key", *plain);
  write_text(dir_ / "locked.key", *locked);
  EXPECT_EQ(minisign({"-R", "-W", "-s", "plain.key", "-p", "recreated.pub"}), 0);
  EXPECT_EQ(read_text(dir_ / "recreated.pub"), format_public_key(pair.public_key));
  EXPECT_EQ(minisign({"-S", "-W", "-s", "plain.key", "-m", "package.zip", "-x", "plain.minisig"}), 0);
  EXPECT_EQ(minisign({"-S", "-s", "locked.key", "-m", "package.zip", "-x", "locked.minisig"}, "pw\n"), 0);
  for (const char* made : {"plain.minisig", "locked.minisig"}) {
    auto signature = parse_signature_file(read_text(dir_ / made));
    ASSERT_TRUE(signature) << made << ": " << signature.error().message;
    EXPECT_TRUE(check_signature(*signature, pair.public_key, testing::hash_of_file(dir_ / "package.zip"))) << made;
  }
}

// Each key file variant is read by minisign exactly when it is read here.
TEST_F(MinisignInteropTest, MinisignReadsTheKeyFilesWeRead) {
  write_text(dir_ / "hello.txt", "hello\n");
  write_text(dir_ / "hello.txt.minisig", std::string(MINISIGN_SIGNATURE));
  for (const KeyFileVariant& variant : key_file_variants()) {
    SCOPED_TRACE(variant.name);
    write_text(dir_ / "variant.pub", variant.text);
    const bool theirs = minisign({"-V", "-q", "-p", "variant.pub", "-m", "hello.txt"}) == 0;
    EXPECT_EQ(theirs, variant.error.empty());
  }
}

TEST_F(MinisignInteropTest, WeReadMinisignsKeysAndSignatures) {
  ASSERT_EQ(minisign({"-G", "-W", "-p", "theirs.pub", "-s", "theirs.key"}), 0);
  ASSERT_EQ(minisign({"-S", "-W", "-s", "theirs.key", "-m", "package.zip", "-t", "release 2.0.0"}), 0);
  auto keys = parse_public_keys(read_text(dir_ / "theirs.pub"));
  ASSERT_TRUE(keys) << keys.error().message;
  auto signature = parse_signature_file(read_text(dir_ / "package.zip.minisig"));
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_EQ(signature->trusted_comment, "release 2.0.0");
  auto key = find_signing_key(*signature, *keys);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_TRUE(check_signature(*signature, *key, testing::hash_of_file(dir_ / "package.zip")));

  // Their secret key file signs through us as well.
  auto pair = parse_secret_key_file(read_text(dir_ / "theirs.key"), std::nullopt);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->public_key, (*keys)[0]);
}

}  // namespace
}  // namespace brisvane
