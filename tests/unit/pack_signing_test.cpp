// Tests of brisvane-pack's signing: keygen, build --sign and verify under trusted keys, checked
// with the agent's own code and with the real minisign tool where it is installed.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/digest.h"
#include "base/path_ops.h"
#include "intake/package_check.h"
#include "pack/pack_cli.h"
#include "pack/package_builder.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "records/json_writer.h"
#include "signature/file_hash.h"
#include "signature/key_pair.h"
#include "signature/minisign_format.h"
#include "signature/signature_check.h"
#include "support/app_fixture.h"
#include "support/pack_cli_run.h"
#include "support/package_signing.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::write_text;

using testing::CliRun;

// Makes keys, signs packages and verifies them through the command line, then has each result
// judged by other code: the library's parsers and signature check, the agent's verify_package and,
// where installed, minisign. The keygen tests cover the key files and their passwords. The
// PackSignTest fixture then makes one encrypted key pair with keygen, and its tests build a small
// app into out/pkg.zip, with the signature beside it. Error messages are mostly compared whole, so
// a change of wording has to be made here too.
CliRun run_cli(const std::vector<std::string>& args) { return testing::run_pack(args); }

// Drops the final newline and returns what follows the newline before it: "a\nb\n" gives "b". For
// a single line rfind finds nothing, and npos + 1 wraps to 0, which returns the whole line.
std::string last_line(const std::string& text) {
  const std::string body = text.substr(0, text.size() - 1);
  return body.substr(body.rfind('\n') + 1);
}

// Version 2.0.0 of AppFixture's app, ready to be packed.
void write_version_two(const std::filesystem::path& folder) {
  write_text(folder / "app-product.json", AppFixture::marker_json("2.0.0"));
  write_text(folder / "Brisvane Windows.exe", "launcher 2.0.0");
  write_text(folder / "brisvane-updater.exe", "agent 2.0.0");
  // VerifyRefusesWhatTheAgentRefuses looks for this exact text inside the package, so the two must
  // change together.
  write_text(folder / "app" / "entry.exe", "entry 2.0.0");
}

// A function that returns a value cannot use ASSERT. A signature that does not parse is reported
// by EXPECT, and the caller goes on with an empty one.
SignatureFile signature_of(const std::filesystem::path& package) {
  auto signature = parse_signature_file(read_text(with_suffix(package, SIGNATURE_SUFFIX)));
  EXPECT_TRUE(signature) << signature.error().message;
  return signature.value_or(SignatureFile{});
}

// Runs keygen once with each kind of secret key and checks the files by using them: the secret key
// is parsed, signs a file, and the public key has to prove it.
TEST(PackKeygenTest, WritesAKeyPairWithOrWithoutAPassword) {
  testing::TempDir temp;
  testing::ScopedEnv password("BRISVANE_TEST_PASSWORD", "correct horse");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> password;
  } cases[] = {
      {"unencrypted", {"--no-password"}, std::nullopt},
      {"encrypted", {"--password-env", "BRISVANE_TEST_PASSWORD"}, "correct horse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path public_key = temp / (std::string(c.name) + ".pub");
    const std::filesystem::path secret_key = temp / "keys" / (std::string(c.name) + ".key");
    ASSERT_TRUE(create_folders(secret_key.parent_path()));
    std::vector<std::string> args = {"keygen", "--public-key", path_to_text(public_key), "--secret-key",
                                     path_to_text(secret_key)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun made = run_cli(args);
    ASSERT_EQ(made.exit_code, PACK_EXIT_OK) << made.err;
    EXPECT_EQ(made.err, "");

    const std::string secret_text = read_text(secret_key);
    // If the file cannot be read as a secret key, value_or gives the opposite of what is expected,
    // so an error fails the check instead of passing by chance.
    EXPECT_EQ(secret_key_file_is_encrypted(secret_text).value_or(!c.password), c.password.has_value());
    auto pair = parse_secret_key_file(secret_text, c.password);
    ASSERT_TRUE(pair) << pair.error().message;
    if (c.password) {
      // Tried only on the encrypted key, since an unencrypted one has no password to get wrong.
      EXPECT_FALSE(parse_secret_key_file(secret_text, std::string("wrong")));
    }
    // The public key file is minisign's, and belongs to the secret key: what one signs, the
    // other proves.
    EXPECT_EQ(read_text(public_key), format_public_key(pair->public_key));
    // Any file would do as the message to sign; the public key file is simply at hand.
    const FileHash hash = testing::hash_of_file(public_key);
    EXPECT_TRUE(check_signature(sign_file_hash(*pair, hash, "u", "t"), pair->public_key, hash));
    // Two questions in one: whether the bits could be read, and whether the system has such bits
    // at all. Where it has none, the check is left out.
    if (auto mode = permission_bits(secret_key); mode && *mode) {
      EXPECT_EQ(**mode & 0777, 0600u);  // owner-only where the system keeps such bits
    }

    const std::string id = key_id_text(pair->public_key.id);
    // The whole output is pinned, including the advice on where the public key goes and how to
    // sign with the secret one.
    EXPECT_EQ(made.out, "key id      " + id + "\n" +
                            "public key  " + path_to_text(public_key) + "\n" +
                            "secret key  " + path_to_text(secret_key) +
                            (c.password ? " (encrypted)" : " (not encrypted)") + "\n" +
                            "Put the public key into the app root as brisvane-update.pub: the agent then installs\n"
                            "only packages signed with this key. Keep the secret key secret; sign with\n"
                            "brisvane-pack build ... --sign " +
                            path_to_text(secret_key) + "\n");
  }
}

// Each refusal leaves the files as they were: a key pair is never half replaced.
TEST(PackKeygenTest, RefusalsWriteNothing) {
  testing::TempDir temp;
  const std::filesystem::path public_key = temp / "release.pub";
  const std::filesystem::path secret_key = temp / "release.key";
  // nullopt takes the variable out of the environment, while an empty string sets it to nothing.
  // keygen tells the two apart, with a message for each.
  testing::ScopedEnv unset("BRISVANE_TEST_UNSET", std::nullopt);
  testing::ScopedEnv empty("BRISVANE_TEST_EMPTY", "");
  const struct {
    const char* name;
    std::optional<std::string> existing_public, existing_secret;
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {"password variable not set", {}, {}, {"--password-env", "BRISVANE_TEST_UNSET"},
       "the environment variable BRISVANE_TEST_UNSET named by --password-env is not set"},
      {"password variable empty", {}, {}, {"--password-env", "BRISVANE_TEST_EMPTY"},
       "the environment variable BRISVANE_TEST_EMPTY named by --password-env is empty"},
      {"public key there", "old public", {}, {"--no-password"},
       path_to_text(public_key) + " already exists (use --force to replace it)"},
      {"secret key there", {}, "old secret", {"--no-password"},
       path_to_text(secret_key) + " already exists (use --force to replace it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(public_key);
    (void)remove_path(secret_key);
    // Each case starts with neither file and puts back only those it names, so nothing from the
    // case before can cause the refusal.
    if (c.existing_public) write_text(public_key, *c.existing_public);
    if (c.existing_secret) write_text(secret_key, *c.existing_secret);
    std::vector<std::string> args = {"keygen", "--public-key", path_to_text(public_key), "--secret-key",
                                     path_to_text(secret_key)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun refused = run_cli(args);
    EXPECT_EQ(refused.exit_code, PACK_EXIT_FAILED);
    EXPECT_EQ(refused.err, "brisvane-pack: " + c.error + "\n");
    EXPECT_EQ(refused.out, "");
    // read_text gives "<missing>" for a file that is not there, so one comparison covers both a
    // file left untouched and a file never created.
    EXPECT_EQ(read_text(public_key), c.existing_public.value_or("<missing>"));
    EXPECT_EQ(read_text(secret_key), c.existing_secret.value_or("<missing>"));
  }

  // The two paths are spelled differently, k and ./k, so comparing their text would not show that
  // they are one file. Writing both keys there would lose one of them.
  const CliRun same = run_cli({"keygen", "--public-key", path_to_text(temp / "k"), "--secret-key",
                               path_to_text(temp / "." / "k"), "--no-password"});
  EXPECT_EQ(same.exit_code, PACK_EXIT_FAILED);
  EXPECT_EQ(same.err, "brisvane-pack: --public-key and --secret-key name the same file\n");
  EXPECT_FALSE(path_exists(temp / "k"));

  // --force replaces both with a new pair.
  const CliRun forced = run_cli({"keygen", "--public-key", path_to_text(public_key), "--secret-key",
                                 path_to_text(secret_key), "--no-password", "--force"});
  EXPECT_EQ(forced.exit_code, PACK_EXIT_OK) << forced.err;
  auto pair = parse_secret_key_file(read_text(secret_key), std::nullopt);
  ASSERT_TRUE(pair) << pair.error().message;
  // The two files must belong together after the replacement, not merely both be there.
  EXPECT_EQ(read_text(public_key), format_public_key(pair->public_key));
}

// A command that needs a password and has no terminal to ask at says how to give one, at once.
TEST(PackKeygenTest, WithoutATerminalThePasswordOptionsAreNamed) {
  if (testing::running_on_windows()) GTEST_SKIP() << "runs the program through /bin/sh";
  testing::TempDir temp;
  const KeyPair pair = testing::make_key_pair();
  // Encrypted, so that build has to ask for a password.
  write_text(temp / "locked.key", *format_secret_key_file(pair, "pw", testing::QUICK_HARDNESS));
  write_version_two(temp / "v2");
  // The real program is run here, because run_cli only takes arguments and offers no way to
  // replace standard input.
  const std::string program = path_to_text(testing::built_program("pack", "brisvane-pack"));
  // Only keygen is told of --no-password: it can choose to write an unencrypted key, while build
  // is given a key that is already locked.
  const struct {
    std::string command;
    std::string output;
  } cases[] = {
      {"keygen --public-key new.pub --secret-key new.key",
       "brisvane-pack: cannot ask for the password: standard input is not a terminal; use --password-env NAME or "
       "--no-password\n"},
      {"build v2 -o pkg.zip --sign locked.key",
       "brisvane-pack: cannot ask for the password: standard input is not a terminal; use --password-env NAME\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // /dev/null takes the place of a terminal, and 2>&1 brings the error text into the captured
    // output. The quotes keep a program path with spaces in one piece. The command runs in the
    // temporary folder, so its relative names are files there.
    auto run = run_and_capture(
        ProcessSpec{"/bin/sh", {"-c", "'" + program + "' " + c.command + " </dev/null 2>&1"}, temp.path(), {}});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, PACK_EXIT_FAILED);
    EXPECT_EQ(run->standard_output, c.output);
  }
  for (const char* name : {"new.pub", "new.key", "pkg.zip"}) EXPECT_FALSE(path_exists(temp / name)) << name;
}

// An app at 1.0.0, its version 2.0.0 to pack, and a key pair made by keygen with a password.
class PackSignTest : public ::testing::Test {
 protected:
  // The environment variable is a member, set before SetUp runs, so keygen already finds the
  // password. The pair is then read back from the file, so the tests compare against the key that
  // was really written.
  void SetUp() override {
    write_version_two(source());
    ASSERT_TRUE(create_folders(app_.temp() / "out"));
    const CliRun made = run_cli({"keygen", "--public-key", path_to_text(public_key()), "--secret-key",
                                 path_to_text(secret_key()), "--password-env", "BRISVANE_TEST_PASSWORD"});
    ASSERT_EQ(made.exit_code, PACK_EXIT_OK) << made.err;
    auto pair = parse_secret_key_file(read_text(secret_key()), "pw");
    ASSERT_TRUE(pair) << pair.error().message;
    pair_ = *pair;
  }

  std::filesystem::path source() const { return app_.temp() / "v2"; }
  std::filesystem::path public_key() const { return app_.temp() / "release.pub"; }
  std::filesystem::path secret_key() const { return app_.temp() / "release.key"; }
  std::filesystem::path package() const { return app_.temp() / "out" / "pkg.zip"; }
  std::string key_id() const { return key_id_text(pair_.public_key.id); }

  // Adds no signing options of its own, so a test can build unsigned or bring its own key.
  CliRun build(const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"build", path_to_text(source()), "-o", path_to_text(package())};
    args.insert(args.end(), options.begin(), options.end());
    return run_cli(args);
  }
  // Passing options replaces the default list, date included. A test that needs a fixed date
  // together with other options has to give the date again.
  CliRun build_signed(std::vector<std::string> options = {"--created-at", "2024-05-01T12:00:00Z"}) const {
    options.insert(options.end(), {"--sign", path_to_text(secret_key()), "--password-env", "BRISVANE_TEST_PASSWORD"});
    return build(options);
  }

  AppFixture app_{"1.0.0"};
  testing::ScopedEnv password_{"BRISVANE_TEST_PASSWORD", "pw"};
  KeyPair pair_;
};

// One signed package goes through each judge in turn: the signature file's fields, the agent's
// check, verify with an app root, verify with a key file, and last minisign.
TEST_F(PackSignTest, SignedBuildIsAcceptedByTheAgentAndByMinisign) {
  const CliRun built = build_signed();
  ASSERT_EQ(built.exit_code, PACK_EXIT_OK) << built.err;
  const std::string signature_path = path_to_text(package()) + ".minisig";
  EXPECT_EQ(last_line(built.out), "  signature " + signature_path + ", key " + key_id());
  const SignatureFile signature = signature_of(package());
  EXPECT_EQ(signature.key_id, pair_.public_key.id);
  // minisign's own form, dated by the package's createdAt.
  EXPECT_EQ(signature.trusted_comment, "timestamp:1714564800\tfile:pkg.zip\thashed");

  // The agent's check is given only the package path and the keys, and finds the signature beside
  // the package.
  const std::vector<PublicKey> keys = {pair_.public_key};
  EXPECT_TRUE(verify_package(package(), &keys));
  // Puts the public key into the app root, where verify --app-dir looks for it.
  testing::trust_keys(app_.root(), {&pair_});
  const CliRun verified = run_cli({"verify", path_to_text(package()), "--app-dir", path_to_text(app_.root())});
  EXPECT_EQ(verified.exit_code, PACK_EXIT_OK) << verified.err;
  EXPECT_NE(verified.out.find("\n  signature matches key " + key_id() + "\n"), std::string::npos) << verified.out;

  const CliRun json =
      run_cli({"verify", path_to_text(package()), "--public-key", path_to_text(public_key()), "--json"});
  EXPECT_EQ(json.exit_code, PACK_EXIT_OK) << json.err;
  // json_quote escapes the path as the tool does, which matters for the backslashes of Windows
  // paths.
  EXPECT_NE(json.out.find("\n  \"signature\": " + json_quote(signature_path) + ",\n  \"signatureKeyId\": \"" +
                          key_id() + "\",\n"),
            std::string::npos)
      << json.out;

  const auto minisign = testing::find_minisign();
  // Skipping ends the test here, so the minisign part stands last and the checks above have run on
  // every system.
  if (!minisign) GTEST_SKIP() << "minisign is not installed here";
  // minisign runs in the temporary folder and by its own convention looks for the signature in
  // out/pkg.zip.minisig.
  EXPECT_EQ(testing::run_minisign(*minisign, app_.temp(), {"-V", "-q", "-p", "release.pub", "-m", "out/pkg.zip"}), 0);
}

// A given comment takes the place of the whole default text with its timestamp, file name and
// "hashed".
TEST_F(PackSignTest, BuildJsonNamesTheSignatureAndAGivenCommentIsSigned) {
  const CliRun built = build_signed({"--no-created-at", "--trusted-comment", "release 2.0.0", "--json"});
  ASSERT_EQ(built.exit_code, PACK_EXIT_OK) << built.err;
  // Matching the end of the output pins the order of the last fields as well. A full package has
  // nothing to delete and no delta, shown as [] and null.
  EXPECT_TRUE(built.out.ends_with(",\n  \"signature\": " + json_quote(path_to_text(package()) + ".minisig") +
                                  ",\n  \"signatureKeyId\": \"" + key_id() + "\",\n  \"delete\": [],\n  \"delta\": null\n}\n"))
      << built.out;
  const SignatureFile signature = signature_of(package());
  EXPECT_EQ(signature.trusted_comment, "release 2.0.0");
  EXPECT_TRUE(check_signature(signature, pair_.public_key, testing::hash_of_file(package())));
}

// Ed25519 signatures are deterministic: with the package's date fixed, so is its signature.
TEST_F(PackSignTest, EqualBuildsGiveEqualSignatures) {
  // The timestamp in the trusted comment is signed too, so it must not come from the clock if two
  // builds are to match. Without a creation date, SOURCE_DATE_EPOCH supplies it.
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> source_date_epoch;
    std::string timestamp;
  } cases[] = {
      {"dated by --created-at", {"--created-at", "2024-05-01T12:00:00Z"}, std::nullopt, "1714564800"},
      {"undated, SOURCE_DATE_EPOCH set", {"--no-created-at"}, "1700000000", "1700000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the variable is removed, so the 1714564800 can only come from
    // --created-at.
    testing::ScopedEnv epoch("SOURCE_DATE_EPOCH", c.source_date_epoch);
    ASSERT_EQ(build_signed(c.options).exit_code, PACK_EXIT_OK);
    const std::string first = read_text(with_suffix(package(), SIGNATURE_SUFFIX));
    // Builds to the same path again, so the package and signature of the first run are replaced.
    ASSERT_EQ(build_signed(c.options).exit_code, PACK_EXIT_OK);
    EXPECT_EQ(read_text(with_suffix(package(), SIGNATURE_SUFFIX)), first);
    // Equal files alone could share a wrong date; this checks which date was used.
    EXPECT_EQ(signature_of(package()).trusted_comment, "timestamp:" + c.timestamp + "\tfile:pkg.zip\thashed");
  }
}

// The secret key is read and decrypted before the build: a fault there writes nothing.
TEST_F(PackSignTest, SecretKeyFaultsStopTheBuildBeforeItStarts) {
  testing::ScopedEnv wrong("BRISVANE_TEST_WRONG", "not pw");
  testing::ScopedEnv unset("BRISVANE_TEST_UNSET", std::nullopt);
  const std::string secret = path_to_text(secret_key());
  const std::string absent = path_to_text(app_.temp() / "absent.key");
  // The four faults are a wrong password, a password variable that is not set, a file that is no
  // secret key, and no file at all. The last takes its wording from the system through
  // File::open_read.
  const struct {
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {{"--sign", secret, "--password-env", "BRISVANE_TEST_WRONG"},
       "cannot use the secret key " + secret + ": wrong password for the secret key file"},
      {{"--sign", secret, "--password-env", "BRISVANE_TEST_UNSET"},
       "the environment variable BRISVANE_TEST_UNSET named by --password-env is not set"},
      {{"--sign", path_to_text(public_key())},
       "cannot use the secret key " + path_to_text(public_key()) +
           ": invalid secret key file: the key is not valid base64 of 158 bytes"},
      {{"--sign", absent}, "cannot use the secret key " + absent + ": " + File::open_read(absent).error().message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Uses build and not build_signed, because each case brings its own --sign.
    const CliRun refused = build(c.options);
    EXPECT_EQ(refused.exit_code, PACK_EXIT_FAILED);
    EXPECT_EQ(refused.err, "brisvane-pack: " + c.error + "\n");
    // The missing package shows that the key was tried before any output was written.
    EXPECT_FALSE(path_exists(package()));
  }
}

// verify refuses with the agent's own message, whether the keys come from --public-key or
// from the app root's key file, and the agent's check agrees.
TEST_F(PackSignTest, VerifyRefusesWhatTheAgentRefuses) {
  // Stored without compression, so the text of an app file can be found and changed in the raw
  // bytes of the package.
  ASSERT_EQ(build_signed({"--method", "store"}).exit_code, PACK_EXIT_OK);
  const std::filesystem::path signature = with_suffix(package(), SIGNATURE_SUFFIX);
  // Kept in memory, because each case below spoils the files on disk.
  const std::string genuine = read_text(package());
  const std::string genuine_signature = read_text(signature);
  const KeyPair other = testing::make_key_pair();
  testing::trust_keys(app_.root(), {&pair_});
  const std::vector<PublicKey> keys = {pair_.public_key};
  // Each case spoils one thing in a genuine package and names the one message that all three
  // checks must give.
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"unsigned", [&] { ASSERT_TRUE(delete_file(signature)); }, "no signature"},
      {"signed by another key", [&] { testing::sign_package(package(), other); },
       "signed by an unknown key " + key_id_text(other.public_key.id)},
      // The sidecar is made to match: only the signature can tell.
      {"a changed byte",
       [&] {
         std::string bytes = genuine;
         const std::size_t at = bytes.find("entry 2.0.0");
         ASSERT_NE(at, std::string::npos);
         // Offset 10 is the last character of "entry 2.0.0", so the text becomes "entry 2.0.1" at
         // the same length and no offset in the zip moves. The entry's checksum no longer fits
         // either, yet the expected message is about the signature, so that check has to come
         // first.
         bytes[at + 10] = '1';
         write_text(package(), bytes);
         // Written after the package, since the digest is taken from the file on disk.
         write_text(with_suffix(package(), SIDECAR_SUFFIX), sidecar_text(*file_sha256(package()), package()));
       },
       "signature does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores package, sidecar and signature before every case, so a case cannot fail because of
    // the damage done by the one before.
    write_text(package(), genuine);
    write_text(with_suffix(package(), SIDECAR_SUFFIX), sidecar_text(*file_sha256(package()), package()));
    write_text(signature, genuine_signature);
    c.spoil();
    // The same refusal is expected from both sources of keys, the file named on the command line
    // and the app root.
    for (const std::vector<std::string>& keys_option :
         {std::vector<std::string>{"--public-key", path_to_text(public_key())},
          std::vector<std::string>{"--app-dir", path_to_text(app_.root())}}) {
      std::vector<std::string> args = {"verify", path_to_text(package())};
      args.insert(args.end(), keys_option.begin(), keys_option.end());
      const CliRun refused = run_cli(args);
      EXPECT_EQ(refused.exit_code, PACK_EXIT_FAILED) << keys_option.front();
      EXPECT_EQ(refused.err, "brisvane-pack: " + c.error + "\n") << keys_option.front();
    }
    // The agent's own check runs on the same spoiled files, so the tool and the agent cannot drift
    // apart unnoticed.
    const Status agent = verify_package(package(), &keys);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message, c.error);
  }

  write_text(app_.temp() / "broken.pub", "not a key\n");
  // The package on disk is still the changed one from the last case, but the message is about the
  // key file: keys are read before the package is judged.
  const CliRun broken =
      run_cli({"verify", path_to_text(package()), "--public-key", path_to_text(app_.temp() / "broken.pub")});
  EXPECT_EQ(broken.exit_code, PACK_EXIT_FAILED);
  EXPECT_EQ(broken.err, "brisvane-pack: cannot read the trusted keys " + path_to_text(app_.temp() / "broken.pub") +
                            ": line 1: not a minisign public key\n");
}

// A key pair and signature made by minisign itself work with brisvane-pack both ways.
TEST_F(PackSignTest, MinisignKeysAndSignaturesWorkBothWays) {
  const auto minisign = testing::find_minisign();
  if (!minisign) GTEST_SKIP() << "minisign is not installed here";
  // -G makes a key pair and -W leaves its secret key without a password, so nothing has to be
  // typed.
  ASSERT_EQ(testing::run_minisign(*minisign, app_.temp(), {"-G", "-W", "-p", "theirs.pub", "-s", "theirs.key"}), 0);
  // A public key file is parsed into a list of keys; the one written by minisign holds the first
  // and is compared by its id.
  auto theirs = parse_public_keys(read_text(app_.temp() / "theirs.pub"));
  ASSERT_TRUE(theirs) << theirs.error().message;
  const std::string their_id = key_id_text(theirs->front().id);

  // Built without --sign, so the only signature beside the package is the one minisign makes next.
  ASSERT_EQ(build({"--created-at", "2024-05-01T12:00:00Z"}).exit_code, PACK_EXIT_OK);
  ASSERT_EQ(testing::run_minisign(*minisign, app_.temp(), {"-S", "-W", "-s", "theirs.key", "-m", "out/pkg.zip"}), 0);
  const CliRun verified =
      run_cli({"verify", path_to_text(package()), "--public-key", path_to_text(app_.temp() / "theirs.pub")});
  EXPECT_EQ(verified.exit_code, PACK_EXIT_OK) << verified.err;
  EXPECT_NE(verified.out.find("\n  signature matches key " + their_id + "\n"), std::string::npos) << verified.out;

  // Their unencrypted secret key signs through brisvane-pack, and minisign accepts that.
  const CliRun built = build({"--sign", path_to_text(app_.temp() / "theirs.key")});
  ASSERT_EQ(built.exit_code, PACK_EXIT_OK) << built.err;
  EXPECT_EQ(testing::run_minisign(*minisign, app_.temp(), {"-V", "-q", "-p", "theirs.pub", "-m", "out/pkg.zip"}), 0);
}

}  // namespace
}  // namespace brisvane
