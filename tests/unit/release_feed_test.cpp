// Tests of the release feed's reader and writer, its proof for an app root (signature, product,
// expiry, sequence), the record the app root keeps of it, and the offer chosen from it.
#include <gtest/gtest.h>

#include <functional>

#include "intake/feed_check.h"
#include "intake/feed_state.h"
#include "intake/release_feed.h"
#include "signature/file_hash.h"
#include "signature/key_pair.h"
#include "support/package_builder.h"
#include "support/package_signing.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::TempDir;

// The time is passed in with each request, so the results do not depend on the clock and the
// expiry message can be compared with its numbers.
constexpr std::uint64_t NOW = 1714564800;

// The reader wants 64 hex digits, so c has to be one. Full packages use 'a' and deltas 'b', which
// lets a test find a full package's digest in the text.
std::string digest_of(char c) { return std::string(64, c); }

FeedPackage full(std::string url, std::uint64_t size) {
  return {FeedPackageKind::Full, std::move(url), size, digest_of('a'), std::nullopt, std::nullopt};
}

// An empty build names the base by its version alone.
FeedPackage delta(std::string url, std::uint64_t size, std::string base, std::optional<std::uint64_t> build) {
  return {FeedPackageKind::Delta, std::move(url), size,
          digest_of('b'),         std::nullopt,   DeltaBase{std::move(base), build}};
}

// Two releases of the fixture app: 2.0.0 with deltas from 1.0.0 build 100 and from 1.5.0, and
// 1.5.0 with its full package only.
ReleaseFeed sample_feed() {
  // The request of FeedCheckTest is filled from the same marker, so product, channel and
  // architecture match unless a test changes one.
  const ProductMarker marker = testing::installed_marker();
  ReleaseFeed feed;
  feed.product = marker.product;
  feed.channel = marker.channel;
  feed.arch = marker.arch;
  feed.sequence = 10;
  feed.expires_at = NOW + 86400;
  // The 4 here and the 1 in 1.5.0 are the agent revisions the releases need. The fixture's agent
  // has revision 4 and may take both; with 3 it may take only 1.5.0, with 0 neither.
  FeedRelease two{"2.0.0", 200, 4, NOW - 3600, "Faster start.", 100, {}};
  // Tests rely on this order: packages[0] is the full one and packages[1] the delta from the
  // installed build. At 300 against 1000 bytes that delta is preferred; the one from 1.5.0 is
  // smaller still but has the wrong base.
  two.packages = {full("https://example.test/app-2.0.0.zip", 1000),
                  delta("https://example.test/app-2.0.0-from-1.0.0.zip", 300, "1.0.0", 100),
                  delta("https://example.test/app-2.0.0-from-1.5.0.zip", 200, "1.5.0", 150)};
  // The two optional fields stay empty here and are filled in 2.0.0, so the round trip covers both
  // forms.
  FeedRelease one_five{"1.5.0", 150, 1, std::nullopt, std::nullopt, 100, {}};
  one_five.packages = {full("https://example.test/app-1.5.0.zip", 900)};
  feed.releases = {two, one_five};
  return feed;
}

// The signature covers the hash of exactly these bytes, so it must be made from the same text that
// is handed to the check.
std::string signature_of(const KeyPair& pair, std::string_view bytes) {
  FileHasher hasher;
  hasher.update(bytes);
  return format_signature_file(sign_file_hash(pair, hasher.finish(), "signature from a test key", "file:feed.json"));
}

TEST(ReleaseFeedFormat, WritesAndReadsBackEveryField) {
  const ReleaseFeed feed = sample_feed();
  const std::string text = format_release_feed(feed);
  auto parsed = parse_release_feed(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(feed, *parsed);
  // Writing the parsed feed again must give the same text, which shows that the format has one
  // fixed layout.
  EXPECT_EQ(text, format_release_feed(*parsed));
}

TEST(ReleaseFeedFormat, RefusesMalformedFeeds) {
  const std::string good = format_release_feed(sample_feed());
  // Changes the first match only, so "rollout": 100 is altered in 2.0.0 and not in 1.5.0. The
  // searched text has to occur: with npos as the position, std::string::replace throws
  // std::out_of_range.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string many_releases = R"({"formatVersion": 1, "product": "p", "channel": "c", "arch": "x64",
    "sequence": 1, "expiresAt": 2, "releases": [)";
  const auto without_full_package = [] {
    ReleaseFeed feed = sample_feed();
    feed.releases[1].packages[0] = delta("https://example.test/app-1.5.0.zip", 900, "1.0.0", std::nullopt);
    return format_release_feed(feed);
  };
  for (std::size_t i = 0; i <= MAX_FEED_RELEASES; ++i)
    many_releases +=
        (i ? "," : "") + std::string(R"({"version": "1", "minUpdaterVersion": 1, "rollout": 1, "packages": []})");
  many_releases += "]}";
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"oversized", std::string(MAX_FEED_BYTES + 1, ' '), "the feed is larger than 1048576 bytes"},
      {"not json", "feed", "expected ident at line 1 column 2"},
      {"an array", "[]", "invalid type: sequence, expected a release feed at line 1 column 1"},
      {"trailing text", good + "x", "trailing characters at line 67 column 1"},
      {"missing expiry", replaced("\"expiresAt\"", "\"expires\""), "missing field `expiresAt` at line 66 column 1"},
      {"too many releases", many_releases, "the feed lists more than 256 releases at line 2 column 18224"},
      {"other format", replaced("\"formatVersion\": 1", "\"formatVersion\": 2"),
       "invalid feed: unsupported formatVersion 2"},
      {"rollout over 100", replaced("\"rollout\": 100", "\"rollout\": 101"),
       "invalid feed: release 2.0.0 build 200 has a rollout of 101 percent"},
      {"bad digest", replaced(digest_of('a'), "aa"),
       "invalid feed: the package https://example.test/app-2.0.0.zip has no SHA-256 of 64 hex digits"},
      {"a delta without its base", replaced("\"kind\": \"full\"", "\"kind\": \"delta\""),
       "invalid feed: the delta https://example.test/app-2.0.0.zip has no baseVersion at line 26 column 8"},
      {"unknown kind", replaced("\"kind\": \"full\"", "\"kind\": \"patch\""),
       "invalid feed: unknown package kind \"patch\" at line 26 column 8"},
      {"no full package", without_full_package(),
       "invalid feed: release 1.5.0 build 150 has 0 full packages; it needs exactly one"},
      {"release twice", replaced("\"1.5.0\",\n      \"buildId\": 150", "\"2.0.0\",\n      \"buildId\": 200"),
       "invalid feed: release 2.0.0 build 200 is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_release_feed(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(c.message, parsed.error().message);
    EXPECT_EQ(ErrorKind::Malformed, parsed.error().kind);
  }
}

// An app root of the fixture app at 1.0.0 build 100, with agent revision 4, to check feeds for.
class FeedCheckTest : public ::testing::Test {
 protected:
  // The record of accepted feeds is kept in this folder.
  void SetUp() override { std::filesystem::create_directories(dir_ / "updata"); }

  FeedCheckRequest request() const {
    const ProductMarker marker = testing::installed_marker();
    return {dir_.path(), marker.product, marker.channel, marker.arch, InstalledRelease{"1.0.0", 100, 4}, NOW, false};
  }

  void trust(const KeyPair& pair) { testing::trust_keys(dir_.path(), {&pair}); }

  // The feed is formatted once, and the same bytes are signed and checked. An empty signer stands
  // for a feed that comes without a signature.
  Result<FeedCheck> check(const ReleaseFeed& feed, const std::optional<KeyPair>& signer,
                          const FeedCheckRequest& given) {
    const std::string bytes = format_release_feed(feed);
    return check_release_feed(given, bytes, signer ? std::optional(signature_of(*signer, bytes)) : std::nullopt);
  }
  Result<FeedCheck> check(const ReleaseFeed& feed, const std::optional<KeyPair>& signer) {
    return check(feed, signer, request());
  }

  Result<FeedState> state() const {
    auto stored = read_feed_state(dir_.path() / "updata");
    if (!stored) return std::unexpected(stored.error());
    // A missing record is a normal result for read_feed_state. Turning it into an error here lets
    // the tests ask one question before they use the state.
    if (!*stored) return make_error("no feed record");
    return **stored;
  }

  TempDir dir_;
  KeyPair publisher_ = testing::make_key_pair();
  KeyPair stranger_ = testing::make_key_pair();
};

TEST_F(FeedCheckTest, ProvesTheFeedAndChoosesOnePackage) {
  struct Case {
    const char* name;
    bool key_file;
    std::optional<KeyPair> signer;
    std::function<void(ReleaseFeed&, FeedCheckRequest&)> change;
    std::optional<ErrorKind> refused;
    std::string package;  // the URL offered, when not refused
    std::string message;  // the refusal's, when refused
  };
  const auto keep = [](ReleaseFeed&, FeedCheckRequest&) {};
  // Two limits are exact: a feed whose expires_at equals NOW has expired, and a delta of 1000
  // bytes is not smaller than a full package of 1000, so the full one is offered.
  const std::vector<Case> cases = {
      {"signed by the trusted key: the delta from the installed build", true, publisher_, keep, std::nullopt,
       "https://example.test/app-2.0.0-from-1.0.0.zip", ""},
      {"no key file, unsigned: accepted", false, std::nullopt, keep, std::nullopt,
       "https://example.test/app-2.0.0-from-1.0.0.zip", ""},
      {"unsigned with a key file", true, std::nullopt, keep, ErrorKind::Untrusted, "",
       "the feed is not signed, and the app root trusts publisher keys"},
      {"signed by another key", true, stranger_, keep, ErrorKind::Untrusted, "",
       "the feed is signed by an unknown key " + key_id_text(stranger_.public_key.id)},
      {"for another channel", true, publisher_, [](ReleaseFeed& f, FeedCheckRequest&) { f.channel = "beta"; },
       ErrorKind::Untrusted, "", ""},
      {"expired", true, publisher_, [](ReleaseFeed& f, FeedCheckRequest&) { f.expires_at = NOW; }, ErrorKind::Expired,
       "", "the feed expired at 1714564800, it is now 1714564800"},
      {"another build of the base: the full package", true, publisher_,
       [](ReleaseFeed&, FeedCheckRequest& r) { r.installed.build_id = 101; }, std::nullopt,
       "https://example.test/app-2.0.0.zip", ""},
      {"a delta no smaller than the full package: the full package", true, publisher_,
       [](ReleaseFeed& f, FeedCheckRequest&) { f.releases[0].packages[1].size = 1000; }, std::nullopt,
       "https://example.test/app-2.0.0.zip", ""},
      {"agent revision too low for 2.0.0: 1.5.0", true, publisher_,
       [](ReleaseFeed&, FeedCheckRequest& r) { r.installed.agent_revision = 3; }, std::nullopt,
       "https://example.test/app-1.5.0.zip", ""},
      {"agent revision too low for everything", true, publisher_,
       [](ReleaseFeed&, FeedCheckRequest& r) { r.installed.agent_revision = 0; }, ErrorKind::NoUpdate, "",
       "no update for 1.0.0: 2.0.0 build 200 needs agent revision 4, this agent is revision 0; 1.5.0 build 150 "
       "needs agent revision 1, this agent is revision 0"},
      {"already the newest", true, publisher_, [](ReleaseFeed&, FeedCheckRequest& r) { r.installed.version = "2.0.0"; },
       ErrorKind::NoUpdate, "", "no update for 2.0.0"},
      {"no rollout yet: 1.5.0", true, publisher_,
       [](ReleaseFeed& f, FeedCheckRequest&) { f.releases[0].rollout_percent = 0; }, std::nullopt,
       "https://example.test/app-1.5.0.zip", ""},
      {"no rollout, bypassed", true, publisher_,
       [](ReleaseFeed& f, FeedCheckRequest& r) {
         f.releases[0].rollout_percent = 0;
         r.bypass_rollout = true;
       },
       std::nullopt, "https://example.test/app-2.0.0-from-1.0.0.zip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own app root, because an accepted feed leaves a record. In a shared root
    // the 100 percent seen for 2.0.0 would outweigh the 0 of the case without rollout, and 2.0.0
    // would be offered instead of 1.5.0.
    TempDir dir;
    std::filesystem::create_directories(dir / "updata");
    if (c.key_file) testing::trust_keys(dir.path(), {&publisher_});
    ReleaseFeed feed = sample_feed();
    FeedCheckRequest given = request();
    given.app_root = dir.path();
    // The change is made before check() formats and signs, so a changed feed still has a valid
    // signature and is judged by its content.
    c.change(feed, given);
    auto checked = check(feed, c.signer, given);
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(*c.refused, checked.error().kind) << checked.error().message;
      // An empty message means that only the kind of the refusal is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(c.message, checked.error().message);
      }
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(c.package, checked->offer.package.url);
    EXPECT_EQ(c.key_file, checked->signed_by.has_value());
  }
}

TEST_F(FeedCheckTest, RefusesTamperedAndOversizedFeedsUnderTrustedKeys) {
  trust(publisher_);
  const std::string bytes = format_release_feed(sample_feed());
  std::string tampered = bytes;
  // One digit changes and the text stays a readable feed of the same length, so only the
  // signature, made over the original bytes, gives it away.
  tampered.replace(tampered.find("1000"), 4, "1001");
  auto changed = check_release_feed(request(), tampered, signature_of(publisher_, bytes));
  ASSERT_FALSE(changed);
  EXPECT_EQ("the feed's signature does not match", changed.error().message);

  // A feed over the limit is refused by its size before its signature is hashed.
  const std::string huge = bytes + std::string(MAX_FEED_BYTES, ' ');
  auto oversized = check_release_feed(request(), huge, signature_of(publisher_, huge));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(ErrorKind::Malformed, oversized.error().kind);
  EXPECT_EQ("the feed is larger than 1048576 bytes", oversized.error().message);
}

TEST_F(FeedCheckTest, RefusesASequenceLowerThanOneAccepted) {
  trust(publisher_);
  ReleaseFeed feed = sample_feed();
  ASSERT_TRUE(check(feed, publisher_));
  // The same feed again is no rollback.
  ASSERT_TRUE(check(feed, publisher_));
  // The root has accepted sequence 10 by now. Below it, 9 is refused despite its good signature;
  // 10 itself passes again, and 11 passes and becomes the new lower bound.
  feed.sequence = 9;
  auto older = check(feed, publisher_);
  ASSERT_FALSE(older);
  EXPECT_EQ(ErrorKind::RolledBack, older.error().kind);
  EXPECT_EQ("the feed's sequence 9 is lower than 10, which this app root has already accepted", older.error().message);
  feed.sequence = 11;
  ASSERT_TRUE(check(feed, publisher_));
  auto stored = state();
  ASSERT_TRUE(stored) << stored.error().message;
  // Later feeds of the same product and channel update the one entry and do not add another.
  ASSERT_EQ(1u, stored->feeds.size());
  EXPECT_EQ(11u, stored->feeds[0].sequence);
}

TEST_F(FeedCheckTest, ARefusedFeedLeavesNoRecord) {
  trust(publisher_);
  ReleaseFeed feed = sample_feed();
  ASSERT_FALSE(check(feed, stranger_));
  feed.expires_at = NOW - 1;
  ASSERT_FALSE(check(feed, publisher_));
  // Neither refusal may write the record, or a feed that was not accepted could raise the sequence
  // that later feeds have to reach.
  EXPECT_FALSE(std::filesystem::exists(feed_state_path(dir_.path() / "updata")));
}

TEST_F(FeedCheckTest, ABrokenRecordFailsTheCheck) {
  // The text is valid JSON without the fields of a record. It counts as an error and not as a
  // missing record, which would forget the sequence already accepted.
  testing::write_text(feed_state_path(dir_.path() / "updata"), "{}");
  auto checked = check(sample_feed(), std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(ErrorKind::Malformed, checked.error().kind);
}

// A slot for each installation id: the rollout offers a release below its percentage.
TEST_F(FeedCheckTest, RolloutOffersBelowThePercentageAndNeverLowersIt) {
  ReleaseFeed feed = sample_feed();
  // With 0 percent, no slot is below the limit. The check still succeeds by offering 1.5.0, and it
  // leaves the installation id needed below.
  feed.releases[0].rollout_percent = 0;
  ASSERT_TRUE(check(feed, std::nullopt));
  auto stored = state();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(INSTALLATION_ID_LENGTH, stored->installation_id.size());
  // The id differs from root to root, so the percentages are derived from its slot. With slot 37,
  // a rollout of 37 leaves this installation out and 38 lets it in.
  const std::uint32_t slot = rollout_slot(stored->installation_id, "2.0.0");

  feed.sequence = 11;
  feed.releases[0].rollout_percent = slot;  // this installation's slot is not below: out
  auto out = check(feed, std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ("1.5.0", out->offer.release.version);

  feed.sequence = 12;
  feed.releases[0].rollout_percent = slot + 1;  // in
  auto in = check(feed, std::nullopt);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ("2.0.0", in->offer.release.version);

  // A later feed that lowers the percentage is taken at the highest seen.
  feed.sequence = 13;
  feed.releases[0].rollout_percent = 0;
  auto lowered = check(feed, std::nullopt);
  ASSERT_TRUE(lowered) << lowered.error().message;
  EXPECT_EQ("2.0.0", lowered->offer.release.version);
  // The offer carries the raised percentage, not the 0 written in the feed: with slot 37 it is 38.
  EXPECT_EQ(slot + 1, lowered->offer.release.rollout_percent);
  auto after = state();
  ASSERT_TRUE(after);
  // The id has to stay the same between checks, since a new one would move the installation to
  // another slot.
  EXPECT_EQ(stored->installation_id, after->installation_id);
}

TEST_F(FeedCheckTest, ACopiedAppRootDrawsItsOwnInstallationId) {
  ASSERT_TRUE(check(sample_feed(), std::nullopt));
  auto original = state();
  ASSERT_TRUE(original);

  TempDir elsewhere;
  const std::filesystem::path copy = elsewhere / "Brisvane Windows";
  // The record in updata is copied along, including the original's path, installation id and
  // sequence 10.
  std::filesystem::copy(dir_.path(), copy, std::filesystem::copy_options::recursive);
  FeedCheckRequest given = request();
  given.app_root = copy;
  ReleaseFeed older = sample_feed();
  older.sequence = 9;
  auto refused = check(older, std::nullopt, given);
  ASSERT_FALSE(refused);  // the copy keeps the sequence it was copied with
  EXPECT_EQ(ErrorKind::RolledBack, refused.error().kind);
  // Sequence 10 equals the copied one and passes. After this accepted check the record holds the
  // copy's own path and a new id.
  ASSERT_TRUE(check(sample_feed(), std::nullopt, given));
  auto stored = read_feed_state(copy / "updata");
  ASSERT_TRUE(stored && *stored);
  // With a shared id, the original and its copies would have the same slot and enter each rollout
  // together.
  EXPECT_NE(original->installation_id, (*stored)->installation_id);
  EXPECT_NE(original->app_root, (*stored)->app_root);
}

TEST(FeedState, WritesAndReadsBack) {
  // The two rollout entries cover a release with a build and one without.
  FeedState state{FEED_STATE_FORMAT_VERSION,
                  "/apps/Brisvane",
                  std::string(32, '7'),
                  {{"p", "stable", 12, {{"2.0.0", 200, 30}, {"1.5.0", std::nullopt, 100}}}}};
  auto parsed = parse_feed_state(format_feed_state(state));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(state, *parsed);
  // The writer puts the short id out as it is; the reader is the one that enforces the length.
  state.installation_id = "short";
  auto refused = parse_feed_state(format_feed_state(state));
  ASSERT_FALSE(refused);
  EXPECT_EQ("invalid feed record: the installation id is not 32 hex digits", refused.error().message);
}

}  // namespace
}  // namespace brisvane
