// The application library's feed and download calls against nginx and the fault proxy: from a
// published, signed feed to a proven package in the inbox, and each way the feed or the bytes
// may be turned against the installation.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app_kit/brisvane_app.h"
#include "app_kit/brisvane_app.hpp"
#include "base/path_ops.h"
#include "pack/feed_writer.h"
#include "platform/path_text.h"
#include "signature/key_pair.h"
#include "support/app_fixture.h"
#include "support/pack_cli_run.h"
#include "support/package_signing.h"
#include "support/update_run.h"
#include "sample_app/sample_app.h"
#include "sample_app/sample_behavior.h"
#include "unit/web_fixture.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ProxyFault;
using testing::read_text;
using testing::write_text;

// The most one read of the client may bring past a dropped connection: the proxy's buffer.
constexpr std::uint64_t ONE_READ = 16384;

// Returns a temporary string. Its c_str() is valid up to the end of the full expression, so it may
// be passed straight into a C call but not stored.
std::string text(const fs::path& path) { return path_to_text(path); }

// Returns the exit code; the error output is copied only when the caller gives a place for it.
int run_cli(const std::vector<std::string>& args, std::string* err = nullptr) {
  const testing::CliRun run = testing::run_pack(args);
  if (err != nullptr) *err = run.err;
  return run.exit_code;
}

// An offer owned by the test.
struct Offer : brisvane_offer {
  // Every field starts as zero or null, so the destructor has defined values to work on even when
  // no call filled the offer.
  Offer() : brisvane_offer{} {}
  ~Offer() { brisvane_offer_free(this); }
  // A copy would hold the same pointers, and both destructors would free them.
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;
};

// Releases 1.0.0 (build 100) and 2.0.0 (build 200: full, and a delta from 1.0.0 build 100)
// published on nginx behind the proxy, signed by the publisher's key, with an app root of
// 1.0.0 that trusts that key.
class AppKitFeedTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before the server and proxy are used.
    if (IsSkipped()) return;
    ASSERT_EQ(0, run_cli({"keygen", "--public-key", text(temp_ / "key.pub"), "--secret-key", text(temp_ / "key.sec"),
                          "--no-password"}));
    // No password is given because the key was generated with --no-password.
    auto pair = parse_secret_key_file(read_text(temp_ / "key.sec"), std::nullopt);
    ASSERT_TRUE(pair) << pair.error().message;
    key_ = *pair;
    // Entries large enough that the proxy's faults fall inside the packages.
    AppFixture::write_release(temp_ / "v1", "1.0.0", pseudo_random_bytes(300000, 3));
    // Pseudo-random bytes hardly compress, so the packages stay near 300000 bytes or above. The
    // differing last argument gives the two releases different content.
    AppFixture::write_release(temp_ / "v2", "2.0.0", pseudo_random_bytes(300000, 4));
    // The order matters: the third build reads the first one's ZIP as the base of its delta.
    const std::vector<std::vector<std::string>> builds = {
        {"build", text(temp_ / "v1"), "-o", text(www() / "app 1.0.0.zip"), "--build-id", "100"},
        {"build", text(temp_ / "v2"), "-o", text(www() / "app 2.0.0.zip"), "--build-id", "200"},
        {"build", text(temp_ / "v2"), "-o", text(www() / "app 2.0.0-from-1.0.0.zip"), "--build-id", "200",
         "--base", text(www() / "app 1.0.0.zip"), "--base-build-id", "100"},
    };
    // Each argument list is taken by value because the shared options are appended to it.
    for (std::vector<std::string> build : builds) {
      build.insert(build.end(), {"--created-at", "2024-05-01T12:00:00Z", "--sign", text(temp_ / "key.sec"), "-q"});
      std::string err;
      ASSERT_EQ(0, run_cli(build, &err)) << err;
    }
    // The app root starts as a plain copy of release 1.0.0, without a record of its build number.
    fs::copy(temp_ / "v1", app_, fs::copy_options::recursive);
    fs::copy_file(temp_ / "key.pub", app_ / "brisvane-update.pub");
    fs::create_directories(inbox());
    // The other tests count from sequence 10: they publish 9 as older and 11 as newer.
    publish_feed(10);
  }

  fs::path inbox() const { return app_ / "updata"; }
  std::string feed_url() const { return proxy_url("/feed.json"); }

  // Writes www/feed.json (and its signature with `key`, or none) with `sequence`, expiring
  // 30 days after `now_seconds` (zero: the clock's now).
  void publish_feed(std::uint64_t sequence, bool sign = true, std::uint64_t now_seconds = 0,
                    std::map<std::string, std::uint32_t> rollouts = {}) {
    FeedRequest request;
    request.folder = www();
    request.base_url = proxy_url("");
    request.output = temp_ / "feed.json";
    // Left unset, the key makes write_release_feed produce a feed without a signature.
    if (sign) request.signing_key = key_;
    request.sequence = sequence;
    request.rollouts = std::move(rollouts);
    request.now_seconds = now_seconds != 0 ? now_seconds : static_cast<std::uint64_t>(std::time(nullptr));
    // Each call starts without the feed and signature of the call before.
    fs::remove(temp_ / "feed.json");
    fs::remove(temp_ / "feed.json.minisig");
    auto written = write_release_feed(request);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(written) << written.error().message;
    fs::copy_file(temp_ / "feed.json", www() / "feed.json", fs::copy_options::overwrite_existing);
    // Removed even when the new feed is unsigned. Otherwise the server would still offer the
    // earlier feed's signature beside it, and the unsigned case would test a wrong signature
    // instead of a missing one.
    fs::remove(www() / "feed.json.minisig");
    if (sign) fs::copy_file(temp_ / "feed.json.minisig", www() / "feed.json.minisig");
  }

  // Records build 100 of 1.0.0 as installed, as the agent does after a confirmed update.
  void record_installed_build() {
    // Build 100 is the number given to the 1.0.0 package in SetUp and named as the delta's base,
    // which is what makes the delta fit.
    write_text(inbox() / ".update-agent.installed-build.json",
               "{\n  \"buildId\": 100,\n  \"createdAt\": null,\n  \"updatedAt\": 0,\n  \"version\": \"1.0.0\"\n}\n");
  }

  brisvane_result check(Offer& offer, brisvane_error& error, const brisvane_fetch_options* options = nullptr) {
    // The result code says how the check ended; the offer and the error text come back through the
    // two references.
    return brisvane_check_feed(text(app_).c_str(), feed_url().c_str(), options, &offer, &error);
  }

  // The inbox's file names but the agent's own records, sorted.
  std::vector<std::string> inbox_packages() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox())) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (name.rfind(".update-agent.", 0) != 0) names.push_back(name);
    }
    // A directory iterator promises no order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // temp_ belongs to the base class, which is constructed before this member.
  fs::path app_ = temp_ / "app";
  KeyPair key_;
};

TEST_F(AppKitFeedTest, OffersThePackageForTheInstalledBuild) {
  struct Case {
    std::string name;
    bool build_recorded;
    std::string file_name;
    int is_delta;
  };
  const Case cases[] = {
      {"the installed build is the delta's base", true, "app 2.0.0-from-1.0.0.zip", 1},
      {"the installed build is unknown", false, "app 2.0.0.zip", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets up its own state, so a record from the case before must not remain. Removing
    // a file that does not exist is no error.
    fs::remove(inbox() / ".update-agent.installed-build.json");
    if (c.build_recorded) record_installed_build();
    Offer offer;
    brisvane_error error{};
    ASSERT_EQ(BRISVANE_OK, check(offer, error)) << error.message;
    EXPECT_STREQ("2.0.0", offer.version);
    EXPECT_EQ(1, offer.has_build_id);
    EXPECT_EQ(200u, offer.build_id);
    EXPECT_EQ(c.is_delta, offer.is_delta);
    EXPECT_EQ(c.file_name, offer.file_name);
    EXPECT_EQ(fs::file_size(www() / c.file_name), offer.size);
    EXPECT_EQ(100u, offer.rollout_percent);
    EXPECT_EQ(10u, offer.feed_sequence);
    EXPECT_EQ(1, offer.feed_signed);
    // Must hold before the next line, which builds a string from the pointer.
    ASSERT_NE(nullptr, offer.signature_url);
    EXPECT_EQ(std::string(offer.package_url) + ".minisig", offer.signature_url);
  }
}

TEST_F(AppKitFeedTest, ADownloadCutOnTheWayResumesAndTheAgentWouldInstallIt) {
  Offer offer;
  brisvane_error error{};
  ASSERT_EQ(BRISVANE_OK, check(offer, error)) << error.message;
  const std::uint64_t cut = offer.size / 2;
  // Set after the feed check, so that the cut falls in the package's transfer. Half the package is
  // far more than one read.
  proxy_->set_fault({ProxyFault::DropAfter, cut});
  // Taken before the first attempt, so the limit further down covers both downloads together.
  const std::uint64_t sent_before = proxy_->body_bytes_sent();
  ASSERT_EQ(BRISVANE_NETWORK_ERROR,
            brisvane_download_offer(text(app_).c_str(), &offer, nullptr, nullptr, nullptr, &error));
  // The bytes received so far and a second file beside them outlive the failure. The next call
  // resumes from them, and after its success neither is left.
  EXPECT_EQ((std::vector<std::string>{"app 2.0.0.zip.part", "app 2.0.0.zip.part.download"}), inbox_packages());

  std::vector<std::uint64_t> held;
  // Without captures the lambda converts to the C callback type, so the vector travels through the
  // context pointer. Returning 0 lets the download go on.
  auto progress = [](std::uint64_t bytes, std::uint64_t, void* context) -> int {
    static_cast<std::vector<std::uint64_t>*>(context)->push_back(bytes);
    return 0;
  };
  ASSERT_EQ(BRISVANE_OK, brisvane_download_offer(text(app_).c_str(), &offer, nullptr, progress, &held, &error))
      << error.message;
  EXPECT_EQ((std::vector<std::string>{"app 2.0.0.zip", "app 2.0.0.zip.minisig", "app 2.0.0.zip.sha256"}),
            inbox_packages());
  EXPECT_EQ(read_text(www() / "app 2.0.0.zip"), read_text(inbox() / "app 2.0.0.zip"));
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(cut, held.front());  // the second call went on where the first was cut
  EXPECT_EQ(offer.size, held.back());
  // The package's bytes and the signature file: nothing fetched twice but one read.
  const std::uint64_t signature_bytes = fs::file_size(www() / "app 2.0.0.zip.minisig");
  // Starting over would send about one and a half packages. The extra half is roughly 150000
  // bytes, far above the 16384 allowed here, so a lost resume cannot pass unnoticed.
  EXPECT_LE(proxy_->body_bytes_sent() - sent_before, offer.size + ONE_READ + signature_bytes);

  // Starts as the opposite of the expected answer, so the call must really set it.
  brisvane_waiting waiting = BRISVANE_NOTHING_WAITS;
  ASSERT_EQ(BRISVANE_OK, brisvane_update_waiting(text(app_).c_str(), &waiting, &error)) << error.message;
  EXPECT_EQ(BRISVANE_PACKAGE_WAITS, waiting);
}

TEST_F(AppKitFeedTest, AFeedTurnedAgainstTheInstallationIsRefused) {
  const auto other_key = testing::make_key_pair();
  struct Case {
    std::string name;
    std::function<void()> publish;
    brisvane_result code;
    // Only the start is compared, because some messages go on with the current time or a key.
    std::string message_start;
  };
  // The expired feed is dated 1000000 and lasts 30 days: 1000000 + 30 * 86400 = 3592000, the time
  // in its message. The feed signed by another key is first published correctly and then signed
  // again, so its content is good and only the signer is wrong.
  const Case cases[] = {
      {"unsigned", [&] { publish_feed(11, /*sign=*/false); }, BRISVANE_REFUSED,
       "the feed is not signed, and the app root trusts publisher keys"},
      {"signed by another key",
       [&] {
         publish_feed(11);
         testing::sign_package(www() / "feed.json", other_key);
       },
       BRISVANE_REFUSED, "the feed is signed by"},
      {"expired", [&] { publish_feed(11, true, 1000000); }, BRISVANE_FEED_EXPIRED,
       "the feed expired at 3592000, it is now "},
      {"an older sequence", [&] { publish_feed(9); }, BRISVANE_FEED_ROLLED_BACK,
       "the feed's sequence 9 is lower than 10, which this app root has already accepted"},
  };
  {
    Offer accepted;
    brisvane_error error{};
    ASSERT_EQ(BRISVANE_OK, check(accepted, error)) << error.message;  // sequence 10 is now the highest
  }
  // The order carries a check of its own. Three feeds with sequence 11 are refused before the one
  // with 9, whose message still names 10 as the highest: a refused feed must not raise the
  // accepted sequence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed is published only now, after sequence 10 was accepted above; building the table
    // runs none of these functions.
    c.publish();
    Offer offer;
    brisvane_error error{};
    EXPECT_EQ(c.code, check(offer, error));
    EXPECT_EQ(c.message_start, std::string(error.message).substr(0, c.message_start.size()));
    // A refused feed leaves the offer empty, so a caller cannot take a version from it by mistake.
    EXPECT_EQ(nullptr, offer.version);
  }
}

TEST_F(AppKitFeedTest, NothingNewerIsNoUpdate) {
  // fs::copy without an overwrite option fails on files that exist, so the 1.0.0 files must go
  // first.
  fs::remove_all(app_);
  fs::copy(temp_ / "v2", app_, fs::copy_options::recursive);
  // The key went with the old folder and has to be put back, or the app root would trust no
  // publisher.
  fs::copy_file(temp_ / "key.pub", app_ / "brisvane-update.pub");
  Offer offer;
  brisvane_error error{};
  EXPECT_EQ(BRISVANE_NO_UPDATE, check(offer, error));
  EXPECT_STREQ("no update for 2.0.0", error.message);
}

TEST_F(AppKitFeedTest, AStagedRolloutWaitsUnlessTheUserAsks) {
  // At 0 percent no installation is chosen, so the result does not depend on which share this one
  // falls into.
  publish_feed(11, true, 0, {{"2.0.0", 0}});
  Offer waiting;
  brisvane_error error{};
  EXPECT_EQ(BRISVANE_NO_UPDATE, check(waiting, error));
  EXPECT_STREQ("no update for 1.0.0: 2.0.0 build 200 is rolled out to 0 percent of installations, not yet to this one",
               error.message);
  // The braces set the other options to zero, so only the rollout rule is changed.
  brisvane_fetch_options asked{};
  asked.bypass_rollout = 1;
  Offer offer;
  ASSERT_EQ(BRISVANE_OK, check(offer, error, &asked)) << error.message;
  EXPECT_STREQ("2.0.0", offer.version);
  // Asking for the update overrides the rollout but does not hide it: the offer still tells the
  // published share.
  EXPECT_EQ(0u, offer.rollout_percent);
}

TEST_F(AppKitFeedTest, BytesThatAreNotThePublishedOnesNeverEnterTheInbox) {
  struct Case {
    std::string name;
    ProxyFault fault;
  };
  const Case cases[] = {
      {"a tampered byte", {ProxyFault::Tamper, 1000}},
      {"more bytes than declared", {ProxyFault::EndlessBody, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer offer;
    brisvane_error error{};
    ASSERT_EQ(BRISVANE_OK, check(offer, error)) << error.message;
    // Set after the check so that it hits the package and not the feed. Each case makes a new
    // offer first.
    proxy_->set_fault(c.fault);
    EXPECT_EQ(BRISVANE_REFUSED, brisvane_download_offer(text(app_).c_str(), &offer, nullptr, nullptr, nullptr, &error));
    // Unlike a dropped connection, wrong bytes leave no partial file either, so a later call
    // cannot resume from them.
    EXPECT_EQ(std::vector<std::string>{}, inbox_packages());
  }
}

TEST_F(AppKitFeedTest, ACancelledDownloadKeepsItsBytesForTheNextCall) {
  Offer offer;
  brisvane_error error{};
  ASSERT_EQ(BRISVANE_OK, check(offer, error)) << error.message;
  // Cancels only once some bytes are held. Stopping at zero would leave nothing for the second
  // call to go on from.
  auto stop_early = [](std::uint64_t held, std::uint64_t, void*) -> int { return held > 0 ? 1 : 0; };
  ASSERT_EQ(BRISVANE_CANCELLED,
            brisvane_download_offer(text(app_).c_str(), &offer, nullptr, stop_early, nullptr, &error));
  EXPECT_GT(fs::file_size(inbox() / "app 2.0.0.zip.part"), 0u);
  ASSERT_EQ(BRISVANE_OK, brisvane_download_offer(text(app_).c_str(), &offer, nullptr, nullptr, nullptr, &error))
      << error.message;
  EXPECT_EQ(read_text(www() / "app 2.0.0.zip"), read_text(inbox() / "app 2.0.0.zip"));
}

TEST_F(AppKitFeedTest, AnApplicationsOwnDownloadIsProvenAndPlaced) {
  Offer offer;
  brisvane_error error{};
  ASSERT_EQ(BRISVANE_OK, check(offer, error)) << error.message;
  struct Case {
    std::string name;
    std::string bytes;
    bool with_signature;
    brisvane_result code;
  };
  std::string published = read_text(www() / "app 2.0.0.zip");
  std::string tampered = published;
  // Flips one bit and keeps the length, so a check of the size alone would let the file pass.
  tampered[500] = static_cast<char>(tampered[500] ^ 1);
  // The good file comes last: once it is placed, the refused cases could no longer expect an empty
  // inbox.
  const Case cases[] = {
      {"tampered", tampered, true, BRISVANE_REFUSED},
      {"without its signature", published, false, BRISVANE_REFUSED},
      {"as published", published, true, BRISVANE_OK},
  };
  fs::remove_all(inbox());  // a fresh installation has no inbox yet
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path own = temp_ / "own download.zip";
    // Written anew for each case, so no case depends on what the call before did with the file.
    write_text(own, c.bytes);
    const std::string signature = text(www() / "app 2.0.0.zip.minisig");
    EXPECT_EQ(c.code, brisvane_accept_download(text(app_).c_str(), &offer, text(own).c_str(),
                                               c.with_signature ? signature.c_str() : nullptr, &error))
        << error.message;
    if (c.code == BRISVANE_OK) {
      EXPECT_EQ((std::vector<std::string>{"app 2.0.0.zip", "app 2.0.0.zip.minisig", "app 2.0.0.zip.sha256"}),
                inbox_packages());
    } else {
      // Listing a folder that does not exist throws, so this also requires the inbox to be there
      // after a refusal, although it was removed before the loop.
      EXPECT_EQ(std::vector<std::string>{}, inbox_packages());
    }
  }
}

TEST_F(AppKitFeedTest, TheCppCallsCarryTheOfferAndTheCancel) {
  const brisvane_app::Result<brisvane_app::Offer> offer = brisvane_app::check_feed(text(app_), feed_url());
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ("app 2.0.0.zip", offer->file_name);
  // Here true means go on, the reverse of the C callback, where 0 does. So this one stops at the
  // first call that reports held bytes.
  auto stop_after_the_first_bytes = [](std::uint64_t held, std::uint64_t) { return held == 0; };
  const brisvane_app::Error cancelled =
      brisvane_app::download_offer(text(app_), *offer, nullptr, stop_after_the_first_bytes);
  EXPECT_EQ(BRISVANE_CANCELLED, cancelled.code);
  std::uint64_t last = 0;
  auto note = [&](std::uint64_t held, std::uint64_t) {
    last = held;
    return true;
  };
  const brisvane_app::Error done = brisvane_app::download_offer(text(app_), *offer, nullptr, note);
  // An Error counts as true when something failed, so false here means the download succeeded.
  EXPECT_FALSE(done) << done.message;
  EXPECT_EQ(offer->size, last);
  EXPECT_EQ(read_text(www() / "app 2.0.0.zip"), read_text(inbox() / "app 2.0.0.zip"));
}

// The whole way an application goes with the library alone: the publisher's signed feed, a
// download cut on the way and resumed, and the agent installing what arrived, confirmed by the
// new version.
// An installed app at 1.0.0 (the sample app as launcher) that trusts a publisher whose signed
// 2.0.0 package and feed are on the server, behind the proxy.
class FeedToNewVersionTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    if (IsSkipped()) return;
    testing::trust_keys(run_.app(), {&publisher_});
    const fs::path zip = www() / "brisvane-windows-2.0.0.zip";
    run_.drop(run_.package("healthy"), zip);
    // Written in the form of a checksum file: the hash, two spaces and the file name.
    write_text(with_suffix(zip, ".sha256"), testing::sha256_of(read_text(zip)) + "  brisvane-windows-2.0.0.zip\n");
    // The package and its side files must be in place before write_release_feed reads the folder.
    testing::sign_package(zip, publisher_);
    FeedRequest request;
    request.folder = www();
    request.base_url = proxy_url("");
    // Written straight into the served folder, with no copy step, since the tests of this class
    // publish only one feed.
    request.output = www() / "feed.json";
    request.signing_key = publisher_;
    request.now_seconds = static_cast<std::uint64_t>(std::time(nullptr));
    auto written = write_release_feed(request);
    ASSERT_TRUE(written) << written.error().message;
  }

  testing::UpdateRun run_;
  const KeyPair publisher_ = testing::make_key_pair();
};

// The whole way an application goes with the library alone: the publisher's signed feed, a
// download cut on the way and resumed, and the agent installing what arrived, confirmed by the
// new version.
TEST_F(FeedToNewVersionTest, AFeedLeadsToAConfirmedNewVersionThroughADroppedConnection) {
  const std::string app = text(run_.app());
  Offer offer;
  brisvane_error error{};
  ASSERT_EQ(BRISVANE_OK, brisvane_check_feed(app.c_str(), proxy_url("/feed.json").c_str(), nullptr, &offer, &error))
      << error.message;
  // The cut comes at a third of the package, so the second call has the larger part still to
  // fetch.
  proxy_->set_fault({ProxyFault::DropAfter, offer.size / 3});
  ASSERT_EQ(BRISVANE_NETWORK_ERROR, brisvane_download_offer(app.c_str(), &offer, nullptr, nullptr, nullptr, &error));
  ASSERT_EQ(BRISVANE_OK, brisvane_download_offer(app.c_str(), &offer, nullptr, nullptr, nullptr, &error))
      << error.message;

  // Up to here only the library was used. This runs the agent on whatever the download left in the
  // inbox; no package is put there by hand.
  EXPECT_EQ(0, run_.run());
  EXPECT_EQ("2.0.0", run_.installed_version());
  EXPECT_EQ("success the new version confirmed its start", run_.last_outcome());
}

// The sample app's feedUrl: at start it finds the release, downloads it with a progress line and
// starts the agent (here the test child, which only records its start).
TEST_F(FeedToNewVersionTest, TheSampleAppDownloadsWhatItsFeedOffersAndStartsTheAgent) {
  // Takes the real agent's place under the same name, so the sample app can start it without an
  // update taking place.
  ASSERT_TRUE(copy_file_to(testing::test_child_program(), run_.app() / "brisvane-updater.exe"));
  // The sample app reads its feed address from this file, which must therefore be written before
  // it runs.
  write_text(run_.app() / std::string(SAMPLE_BEHAVIOR_FILE_NAME),
             "{\"feedUrl\": \"" + proxy_url("/feed.json") + "\", \"stayAliveSeconds\": 0}");
  SampleAppContext context;
  context.program = run_.app() / std::string(testing::LAUNCHER);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(0, run_sample_app(context, out, err));
  EXPECT_EQ("", err.str());
  const std::string size = std::to_string(fs::file_size(www() / "brisvane-windows-2.0.0.zip"));
  const std::string expected_start = "release feed: version 2.0.0 offered, full package brisvane-windows-2.0.0.zip (" +
                                     size + " bytes)\n";
  // Only the start is compared, because progress text of varying length follows it.
  EXPECT_EQ(expected_start, out.str().substr(0, expected_start.size()));
  // The carriage return makes each progress text overwrite the one before; only the last, at 100%,
  // ends in a line feed.
  EXPECT_NE(std::string::npos, out.str().find("\rdownloading brisvane-windows-2.0.0.zip: 100% (" + size + " of " +
                                               size + " bytes)\n"));
  // The search stops before the process number, which differs from run to run.
  EXPECT_NE(std::string::npos,
            out.str().find("Brisvane sample app 1.0.0: update package waiting; started the update agent (pid "));
  // The package is still there because the program started in the agent's place installs nothing.
  EXPECT_TRUE(path_exists(run_.package_path()));
}

}  // namespace
}  // namespace brisvane
