// Tests of brisvane-pack feed: a folder of built packages (full and delta, signed) becomes a
// signed feed that the library's own check proves and chooses from, written reproducibly.
#include <gtest/gtest.h>

#include <sstream>

#include "intake/feed_check.h"
#include "intake/package_check.h"
#include "intake/release_feed.h"
#include "pack/pack_cli.h"
#include "platform/path_text.h"
#include "records/json_writer.h"
#include "support/app_fixture.h"
#include "support/package_builder.h"
#include "support/pack_cli_run.h"
#include "support/package_signing.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using testing::CliRun;

// Runs the feed command over a folder of real signed packages and reads the result back with the
// library's own parser and checker. The fixture makes a key, builds three packages with it and
// fixes the clock through the environment, so a feed's numbers can be written out in the tests.
// write_feed always writes to the same path. A second run in one test therefore meets the earlier
// feed and is held to its sequence and rollouts.
CliRun run_cli(const std::vector<std::string>& args) { return testing::run_pack(args); }

// Releases 1.0.0 (build 100) and 2.0.0 (build 200, full and a delta from 1.0.0 build 100),
// each signed by a key made for the test, in `published`.
class PackFeedTest : public ::testing::Test {
 protected:
  // The order matters: the key comes first because each build signs with it, and the delta is
  // built last because its --base names the 1.0.0 package. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_EQ(0, run_cli({"keygen", "--public-key", text(dir_ / "key.pub"), "--secret-key", text(dir_ / "key.sec"),
                          "--no-password"})
                     .exit_code);
    AppFixture::write_release(dir_ / "v1", "1.0.0");
    AppFixture::write_release(dir_ / "v2", "2.0.0");
    std::filesystem::create_directories(published());
    const std::vector<std::vector<std::string>> builds = {
        {"build", text(dir_ / "v1"), "-o", text(published() / "app 1.0.0.zip"), "--build-id", "100"},
        {"build", text(dir_ / "v2"), "-o", text(published() / "app 2.0.0.zip"), "--build-id", "200"},
        {"build", text(dir_ / "v2"), "-o", text(published() / "app 2.0.0-from-1.0.0.zip"), "--build-id", "200",
         "--base", text(published() / "app 1.0.0.zip"), "--base-build-id", "100"},
    };
    // Taken by value, since the options that all builds share are appended to each one.
    for (std::vector<std::string> build : builds) {
      build.insert(build.end(), {"--created-at", "2024-05-01T12:00:00Z", "--sign", text(dir_ / "key.sec"), "-q"});
      const CliRun run = run_cli(build);
      ASSERT_EQ(0, run.exit_code) << run.err;
    }
  }

  static std::string text(const std::filesystem::path& path) { return path_to_text(path); }
  std::filesystem::path published() const { return dir_ / "published"; }
  std::filesystem::path feed() const { return dir_ / "feed.json"; }

  // The feed lies outside published(), so it is not among the files of the folder it describes.
  // Extra options go last, and the signature lands beside the feed as feed.json.minisig.
  CliRun write_feed(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"feed", text(published()), "--base-url", "https://updates.example.test/stable",
                                     "-o",   text(feed()),      "--sign",     text(dir_ / "key.sec")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args);
  }

  TempDir dir_;
  // Stands in for the clock during the whole test. It is the same instant as the --created-at of
  // the packages, 2024-05-01T12:00:00Z.
  testing::ScopedEnv epoch_{"SOURCE_DATE_EPOCH", "1714564800"};
};

TEST_F(PackFeedTest, WritesASignedFeedThatTheLibraryProves) {
  write_text(dir_ / "notes.txt", "Faster start.\n");
  const CliRun run = write_feed({"--notes", "2.0.0=" + text(dir_ / "notes.txt"), "--rollout", "2.0.0=40"});
  ASSERT_EQ(0, run.exit_code) << run.err;
  auto parsed = parse_release_feed(read_text(feed()));
  ASSERT_TRUE(parsed) << parsed.error().message;
  const ReleaseFeed& f = *parsed;
  // With no earlier feed to follow, the sequence is the time of writing. The expiry is 30 days
  // later: 1714564800 + 2592000 = 1717156800.
  EXPECT_EQ(1714564800u, f.sequence);
  EXPECT_EQ(1714564800u + 30 * 86400, f.expires_at);
  ASSERT_EQ(2u, f.releases.size());
  // The newest release comes first, and within it the full package comes before the delta.
  const FeedRelease& two = f.releases[0];
  EXPECT_EQ("2.0.0", two.version);
  EXPECT_EQ(std::optional<std::uint64_t>(200), two.build_id);
  EXPECT_EQ(40u, two.rollout_percent);
  EXPECT_EQ(std::optional<std::string>("Faster start.\n"), two.notes);
  EXPECT_EQ(std::optional<std::uint64_t>(1714564800), two.published_at);
  ASSERT_EQ(2u, two.packages.size());
  // The space in the file name has to be escaped as %20, and a slash is put between the base URL
  // and the name.
  EXPECT_EQ("https://updates.example.test/stable/app%202.0.0.zip", two.packages[0].url);
  EXPECT_EQ(std::filesystem::file_size(published() / "app 2.0.0.zip"), two.packages[0].size);
  // The sidecar starts with the digest, 64 hex digits for SHA-256; the rest of its text is cut
  // off.
  EXPECT_EQ(read_text(published() / "app 2.0.0.zip.sha256").substr(0, 64), two.packages[0].sha256);
  EXPECT_EQ(std::optional<std::string>("https://updates.example.test/stable/app%202.0.0.zip.minisig"),
            two.packages[0].signature_url);
  EXPECT_EQ(FeedPackageKind::Delta, two.packages[1].kind);
  EXPECT_EQ(std::optional(DeltaBase{"1.0.0", 100}), two.packages[1].base);

  // An app root at 1.0.0 build 100 that trusts the key is offered the delta, whole rollout
  // or not, when the user asks.
  TempDir app;
  std::filesystem::create_directories(app / "updata");
  std::filesystem::copy_file(dir_ / "key.pub", app / std::string(TRUSTED_KEYS_FILE_NAME));
  const ProductMarker marker = testing::installed_marker();
  // The time given is one minute after the feed was written, well inside its 30 days.
  const FeedCheckRequest request{
      app.path(), marker.product, marker.channel, marker.arch, InstalledRelease{"1.0.0", 100, 4}, 1714564800 + 60,
      true};
  // The signature covers the exact bytes of the file, so the raw text is passed and not the parsed
  // feed.
  auto checked = check_release_feed(request, read_text(feed()), read_text(dir_ / "feed.json.minisig"));
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(two.packages[1], checked->offer.package);
  ASSERT_TRUE(checked->signed_by);
}

TEST_F(PackFeedTest, TheSameInputsGiveTheSameBytesAndTheSequenceGrows) {
  ASSERT_EQ(0, write_feed({"--sequence", "7"}).exit_code);
  const std::string first = read_text(feed());
  const std::string first_signature = read_text(dir_ / "feed.json.minisig");
  // Moved away so that the next run finds no earlier feed; otherwise it would refuse sequence 7 as
  // not higher than 7.
  std::filesystem::rename(feed(), dir_ / "first.json");
  ASSERT_EQ(0, write_feed({"--sequence", "7"}).exit_code);
  EXPECT_EQ(first, read_text(feed()));
  EXPECT_EQ(first_signature, read_text(dir_ / "feed.json.minisig"));

  // Over the earlier feed: one more by default; a given sequence must be higher.
  const CliRun same = write_feed({"--sequence", "7"});
  EXPECT_EQ(1, same.exit_code);
  EXPECT_NE(std::string::npos, same.err.find("--sequence 7 is not higher than the sequence 7")) << same.err;
  // SOURCE_DATE_EPOCH is still set here, yet the earlier feed decides: 7 + 1 = 8, not 1714564800.
  ASSERT_EQ(0, write_feed().exit_code);
  auto next = parse_release_feed(read_text(feed()));
  ASSERT_TRUE(next);
  EXPECT_EQ(8u, next->sequence);
}

TEST_F(PackFeedTest, RefusesWhatInstallationsWouldRefuse) {
  // Records 50 percent for 2.0.0, which the lowered rollout below is measured against.
  ASSERT_EQ(0, write_feed({"--rollout", "2.0.0=50"}).exit_code);
  write_text(published() / "stray.zip", "not a zip");
  const struct {
    const char* name;
    std::vector<std::string> extra;
    bool stray;
    std::string message;
  } cases[] = {
      {"a lowered rollout",
       {"--rollout", "2.0.0=20"},
       false,
       "release 2.0.0 build 200 was rolled out to 50 percent; a rollout cannot be lowered to 20"},
      {"a rollout of a version not there",
       {"--rollout", "3.0.0=20"},
       false,
       "--rollout names version 3.0.0, which no package of the feed has"},
      {"a package that is no package", {}, true, "stray.zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stray file would make every run fail, so it is moved out for the cases that expect
    // another message and moved back afterwards.
    if (!c.stray) std::filesystem::rename(published() / "stray.zip", dir_ / "stray.zip");
    const CliRun run = write_feed(c.extra);
    // EXPECT carries on after a failure, so the file is still moved back for the next case.
    EXPECT_EQ(1, run.exit_code);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    if (!c.stray) std::filesystem::rename(dir_ / "stray.zip", published() / "stray.zip");
  }
}

TEST_F(PackFeedTest, JsonReportsWhatWasWritten) {
  const CliRun run = write_feed({"--json", "--sequence", "3"});
  ASSERT_EQ(0, run.exit_code) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("\"feed\": " + json_quote(text(feed())))) << run.out;
  // The comma belongs to the match: without it, 30 would pass for 3.
  EXPECT_NE(std::string::npos, run.out.find("\"sequence\": 3,")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\"signature\": " + json_quote(text(dir_ / "feed.json.minisig")))) << run.out;
  EXPECT_EQ('\n', run.out.back());

  const CliRun help = run_cli({"feed", "--help"});
  EXPECT_EQ(0, help.exit_code);
  EXPECT_EQ(0u, help.out.find("Usage: brisvane-pack feed FOLDER"));
  // Without --base-url the command line itself is wrong, which gives 2; a feed that is refused
  // gives 1.
  EXPECT_EQ(2, run_cli({"feed", text(published()), "-o", text(feed())}).exit_code);
}

}  // namespace
}  // namespace brisvane
