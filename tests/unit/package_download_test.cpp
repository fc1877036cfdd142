// Downloads into the inbox against nginx and the fault proxy: resume, restart, proofs, placement.
#include "download/package_download.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "download/feed_download.h"
#include "platform/sha256.h"
#include "support/package_signing.h"
#include "unit/web_fixture.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProxyFault;

// About 24 times ONE_READ, so cuts at 90000, 100000 or 150000 bytes fall well inside the transfer.
constexpr std::uint64_t PACKAGE_SIZE = 400000;
// The most one read of the client may bring past a drop: the proxy's relay buffer.
constexpr std::uint64_t ONE_READ = 16384;

std::string sha256_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return to_hex(sha.finish());
}

// source_ points at the proxy, which can spoil a transfer on its way from nginx. Tests change
// source_ and options_ freely, because gtest builds a new fixture for each test.
class PackageDownloadTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses the server or the proxy.
    if (IsSkipped()) return;
    fs::create_directories(inbox_);
    // Pseudo-random content makes a resume at a wrong offset visible, which a file of one repeated
    // byte would hide.
    bytes_ = pseudo_random_bytes(PACKAGE_SIZE, 7);
    publish("app-2.0.0.zip", bytes_);
    source_ = PackageSource{proxy_url("/app-2.0.0.zip"), "app-2.0.0.zip", PACKAGE_SIZE, sha256_of(bytes_), ""};
    options_.http.connect_timeout = 5s;
    options_.http.overall_timeout = 20s;
    // A transfer that stays under 1000 bytes a second for 300 ms is given up as TooSlow. The stall
    // case thus ends long before the 20 s overall limit.
    options_.http.low_speed_bytes_per_second = 1000;
    options_.http.low_speed_window = 300ms;
  }

  // The inbox's file names, sorted.
  std::vector<std::string> inbox_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox_)) names.push_back(entry.path().filename().string());
    // Directory iteration has no guaranteed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Placed means that the package has its final name and exact bytes, and that a sidecar lies
  // beside it with the digest, two spaces, the file name and a line feed.
  void expect_placed(const DownloadResult<DownloadDone>& done) {
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(inbox_ / "app-2.0.0.zip", done->package);
    EXPECT_EQ(bytes_, testing::read_text(done->package));
    EXPECT_EQ(source_.sha256 + "  app-2.0.0.zip\n", testing::read_text(inbox_ / "app-2.0.0.zip.sha256"));
  }

  fs::path inbox_ = temp_ / "app" / "updata";
  std::string bytes_;
  PackageSource source_;
  DownloadOptions options_;
};

TEST_F(PackageDownloadTest, DownloadsWholeAndResumesWhatWasCut) {
  struct Case {
    std::string name;
    ProxyFault fault;  // of the first call
    std::optional<HttpErrorKind> first_failure;
    std::uint64_t kept;  // bytes of the partial file after the first call
  };
  // The kept bytes decide what the second call fetches: after a cut at 150000 it is 250000 of the
  // 400000, after the stall at 90000 it is 310000.
  const Case cases[] = {
      {"whole download", {}, std::nullopt, 0},
      {"resume after a dropped connection", {ProxyFault::DropAfter, 150000}, HttpErrorKind::Network, 150000},
      {"resume after a stall", {ProxyFault::Stall, 90000}, HttpErrorKind::TooSlow, 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty inbox, since a package or partial file left by the case
    // before would change what the next call does.
    fs::remove_all(inbox_);
    fs::create_directories(inbox_);
    // Set once and not cleared before the second call, which goes through the same proxy; its
    // success relies on the fault hitting the first transfer only.
    proxy_->set_fault(c.fault);
    // The proxy's counter runs on across cases, so each case measures the difference.
    const std::uint64_t sent_before = proxy_->body_bytes_sent();
    auto first = download_package(inbox_, source_, options_);
    if (c.first_failure) {
      ASSERT_FALSE(first);
      EXPECT_EQ(DownloadErrorKind::Transfer, first.error().kind);
      EXPECT_EQ(c.first_failure, first.error().transfer) << first.error().message;
      // The agent sees no package; the partial file and its record wait for the next call.
      EXPECT_EQ((std::vector<std::string>{"app-2.0.0.zip.part", "app-2.0.0.zip.part.download"}), inbox_names());
      // Every byte received before the cut has to be on disk, because the next call continues from
      // the length of this file.
      EXPECT_EQ(c.kept, fs::file_size(partial_path(inbox_, source_)));
      // A later start of the application: a new call that finds only the files.
      auto second = download_package(inbox_, source_, options_);
      expect_placed(second);
      EXPECT_TRUE(second->resumed);
      EXPECT_EQ(PACKAGE_SIZE - c.kept, second->fetched);
    } else {
      expect_placed(first);
      EXPECT_FALSE(first->resumed);
      EXPECT_EQ(PACKAGE_SIZE, first->fetched);
    }
    // Shows on the wire that the resume was real. Starting over after the cut at 150000 would send
    // about 550000 bytes, and after the stall about 490000, both above the limit of 416384.
    EXPECT_LE(proxy_->body_bytes_sent() - sent_before, PACKAGE_SIZE + ONE_READ);
    // Success removes the partial file and its record, leaving only the package and its sidecar.
    EXPECT_EQ((std::vector<std::string>{"app-2.0.0.zip", "app-2.0.0.zip.sha256"}), inbox_names());
  }
}

// Each case spoils the link between the partial file and the package on offer. The second call
// must then fetch everything and still end with a correct package.
TEST_F(PackageDownloadTest, StartsOverWhenThePartialFileIsAnotherOnes) {
  struct Case {
    std::string name;
    std::function<void()> between;  // after a drop at 100000
  };
  const Case cases[] = {
      // Same bytes, a new file on the server: its ETag differs, If-Range gets the whole.
      {"the file on the server changed",
       [this] {
         // nginx derives the ETag from modification time and length. Moving the time by 10 s
         // changes it while the bytes, and so the expected digest, stay the same.
         const fs::path file = www() / "app-2.0.0.zip";
         fs::last_write_time(file, fs::last_write_time(file) + 10s);
       }},
      {"the record names another digest",
       [this] {
         const fs::path record = partial_record_path(inbox_, source_);
         std::string text = testing::read_text(record);
         // "sha256 " has 7 characters, so the replacement begins at the first digit of the digest
         // and overwrites four. The record keeps its length and form and merely names another
         // package.
         text.replace(text.find("sha256 ") + 7, 4, "0000");
         testing::write_text(record, text);
       }},
      {"the record is missing", [this] { fs::remove(partial_record_path(inbox_, source_)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inbox_);
    fs::create_directories(inbox_);
    proxy_->set_fault({ProxyFault::DropAfter, 100000});
    // The first call has to fail, since the partial file and the record it leaves are what the
    // case then alters.
    ASSERT_FALSE(download_package(inbox_, source_, options_));
    c.between();
    auto again = download_package(inbox_, source_, options_);
    expect_placed(again);
    EXPECT_FALSE(again->resumed);
    // The full 400000, not the 300000 that a resume after the drop would have fetched.
    EXPECT_EQ(PACKAGE_SIZE, again->fetched);
  }
}

TEST_F(PackageDownloadTest, RefusesBytesThatAreNotThePackage) {
  struct Case {
    std::string name;
    ProxyFault fault;
    std::function<void()> arrange;
    DownloadErrorKind kind;
    // Empty when the HTTP transfer itself succeeded and the fault only showed when the received
    // file was checked.
    std::optional<HttpErrorKind> transfer;
  };
  // Tampering keeps the length, so only the digest can reveal it. Four bytes too many are stopped
  // during the transfer as TooLarge, whereas one byte too few can only be noticed at its end and
  // is reported as WrongSize.
  const Case cases[] = {
      {"tampered bytes", {ProxyFault::Tamper, 12345}, nullptr, DownloadErrorKind::WrongDigest, std::nullopt},
      {"bytes without end", {ProxyFault::EndlessBody}, nullptr, DownloadErrorKind::Transfer, HttpErrorKind::TooLarge},
      {"a larger file than declared", {},
       [this] { publish("app-2.0.0.zip", bytes_ + "more"); }, DownloadErrorKind::Transfer,
       HttpErrorKind::TooLarge},
      {"a shorter file than declared", {},
       [this] { publish("app-2.0.0.zip", bytes_.substr(1)); }, DownloadErrorKind::WrongSize,
       std::nullopt},
      {"a redirect to http", {ProxyFault::RedirectToHttp}, nullptr, DownloadErrorKind::Transfer,
       HttpErrorKind::RefusedRedirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inbox_);
    fs::create_directories(inbox_);
    // Puts the true package back, because earlier cases publish a longer or a shorter file under
    // the same name.
    publish("app-2.0.0.zip", bytes_);
    if (c.arrange) c.arrange();
    proxy_->set_fault(c.fault);
    const auto done = download_package(inbox_, source_, options_);
    ASSERT_FALSE(done);
    EXPECT_EQ(c.kind, done.error().kind) << done.error().message;
    EXPECT_EQ(c.transfer, done.error().transfer);
    // Wrong bytes must leave no partial file behind, or the next call would resume from them. The
    // refused redirect is held only to the weaker rule below, that no package appears.
    if (c.fault.kind != ProxyFault::RedirectToHttp) {
      EXPECT_EQ(std::vector<std::string>{}, inbox_names());
    }
    EXPECT_FALSE(fs::exists(inbox_ / "app-2.0.0.zip"));
    proxy_->set_fault({});
  }
}

TEST_F(PackageDownloadTest, CancelledDownloadResumesLater) {
  std::atomic<bool> cancel{false};
  options_.cancel = &cancel;
  // Cancels from within the transfer as soon as some bytes are held, so the test needs neither a
  // second thread nor a guess at the timing.
  options_.progress = [&](std::uint64_t held, std::uint64_t size) {
    EXPECT_EQ(PACKAGE_SIZE, size);
    if (held > 0) cancel = true;
  };
  auto cancelled = download_package(inbox_, source_, options_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(HttpErrorKind::Cancelled, cancelled.error().transfer);
  // How much was kept depends on how the bytes arrived, so it is read from the partial file
  // instead of being fixed in advance.
  const std::uint64_t kept = fs::file_size(partial_path(inbox_, source_));
  EXPECT_LT(kept, PACKAGE_SIZE);
  // options_ still points at the flag, and the callback would set it again; both have to be reset
  // for the second call to run through.
  cancel = false;
  options_.progress = nullptr;
  auto resumed = download_package(inbox_, source_, options_);
  expect_placed(resumed);
  EXPECT_EQ(PACKAGE_SIZE - kept, resumed->fetched);
}

// A feed names the package by its URL; only a plain file name of the inbox may come of it.
TEST(PackageSourceTest, OnlyAPlainZipNameOfTheInboxIsTaken) {
  // No server is needed: each call is expected to fail, and the kind of failure tells whether the
  // name was accepted.
  struct Case {
    std::string url;
    std::string name;
    bool taken;
  };
  // The name is the last part of the URL path, without query and fragment, and is percent-decoded
  // before it is judged. That is why %2F and %5C, harmless while encoded, are refused as
  // separators. The %00 case gives its length of 8 explicitly, since a plain literal would end
  // after "app".
  const Case cases[] = {
      {"http://127.0.0.1:9/stable/app%202.0.0.zip", "app 2.0.0.zip", true},
      {"http://127.0.0.1:9/stable/app-2.0.0.ZIP?token=1#part", "app-2.0.0.ZIP", true},
      {"http://127.0.0.1:9/stable/%E5%8D%87%E7%BA%A7.zip", "\xE5\x8D\x87\xE7\xBA\xA7.zip", true},
      {"http://127.0.0.1:9/stable/..%2F..%2Fapp.zip", "../../app.zip", false},
      {"http://127.0.0.1:9/stable/..%5Capp.zip", "..\\app.zip", false},
      {"http://127.0.0.1:9/stable/C%3Aapp.zip", "C:app.zip", false},
      {"http://127.0.0.1:9/stable/app%00.zip", std::string("app\0.zip", 8), false},
      {"http://127.0.0.1:9/stable/app%3F.zip", "app?.zip", false},
      {"http://127.0.0.1:9/stable/%FF.zip", "\xFF.zip", false},
      {"http://127.0.0.1:9/stable/.update-agent.zip", ".update-agent.zip", false},
      {"http://127.0.0.1:9/stable/app.exe", "app.exe", false},
      {"http://127.0.0.1:9/stable/", "", false},
  };
  testing::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FeedPackage package;
    package.url = c.url;
    package.size = 10;
    package.sha256 = std::string(64, 'a');
    // The decoded name is handed on even when it is unusable; the refusal comes from
    // download_package.
    const PackageSource source = package_source_of(package);
    EXPECT_EQ(c.name, source.file_name);
    DownloadOptions options;
    // Accepted names go on to a real connection attempt, and the short limit keeps those cases
    // quick.
    options.http.connect_timeout = 1ms;
    const auto refused = download_package(temp.path(), source, options);
    ASSERT_FALSE(refused);
    // An accepted name fails too, but for a reason other than BadSource.
    EXPECT_EQ(c.taken, refused.error().kind != DownloadErrorKind::BadSource) << refused.error().message;
  }
}

TEST_F(PackageDownloadTest, UrlRulesAndHttps) {
  source_.url = "http://packages.example.com/app-2.0.0.zip";
  const auto refused = download_package(inbox_, source_, options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(DownloadErrorKind::BadSource, refused.error().kind);
  EXPECT_EQ(std::vector<std::string>{}, inbox_names());

  // By host name: Wine cannot match an IP address against a certificate (http_client_test.cpp).
  source_.url = https_url("/app-2.0.0.zip", "localhost");
  // Trusting the test server's own certificate lets the https connection be verified without a
  // public authority.
  options_.http.ca_bundle = server_->certificate();
  expect_placed(download_package(inbox_, source_, options_));
}

TEST_F(PackageDownloadTest, SignatureProvesThePackageWithAKeyFile) {
  const KeyPair publisher = testing::make_key_pair();
  const KeyPair stranger = testing::make_key_pair();
  testing::trust_keys(temp_ / "app", {&publisher});
  // Naming a key file makes a signature compulsory: the unsigned case fails although its size and
  // digest are right.
  options_.key_file = temp_ / "app" / "brisvane-update.pub";
  struct Case {
    std::string name;
    const KeyPair* signer;  // nothing: no signature URL
    std::optional<DownloadErrorKind> failure;
  };
  const Case cases[] = {
      {"signed by the trusted key", &publisher, std::nullopt},
      {"signed by another key", &stranger, DownloadErrorKind::WrongSignature},
      {"not signed", nullptr, DownloadErrorKind::WrongSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inbox_);
    fs::create_directories(inbox_);
    // source_ is shared by the cases. Without this the unsigned case would still carry the URL of
    // the signature that the case before left on the server.
    source_.signature_url.clear();
    if (c.signer != nullptr) {
      // Signing leaves the ZIP's bytes alone, so size and digest hold for both signers and only
      // the key differs.
      testing::sign_package(www() / "app-2.0.0.zip", *c.signer);
      source_.signature_url = proxy_url("/app-2.0.0.zip.minisig");
    }
    const auto done = download_package(inbox_, source_, options_);
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(c.failure, done.error().kind) << done.error().message;
      EXPECT_EQ(std::vector<std::string>{}, inbox_names());
    } else {
      expect_placed(done);
      // The signature is placed beside the package byte for byte, under the package's name with
      // .minisig added.
      EXPECT_EQ(testing::read_text(www() / "app-2.0.0.zip.minisig"),
                testing::read_text(inbox_ / "app-2.0.0.zip.minisig"));
    }
  }
}

TEST_F(PackageDownloadTest, AcceptsAnOwnDownloadOnlyWhenProven) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<DownloadErrorKind> failure;
  };
  std::string tampered = bytes_;
  // Flipping one bit keeps the length, so the size check passes and the digest has to catch it.
  tampered[777] ^= 1;
  const Case cases[] = {
      {"the package", bytes_, std::nullopt},
      {"tampered bytes", tampered, DownloadErrorKind::WrongDigest},
      {"cut short", bytes_.substr(0, 1000), DownloadErrorKind::WrongSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inbox_);
    fs::create_directories(inbox_);
    // The file lies outside the inbox, as when the application fetched it by its own means; it may
    // enter only after the checks.
    const fs::path own = temp_ / "own-download.bin";
    testing::write_text(own, c.bytes);
    // No signature is passed, and this test sets no key file, so size and digest are the whole
    // proof.
    const auto done = accept_package(inbox_, source_, own, std::nullopt, options_);
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(c.failure, done.error().kind) << done.error().message;
      EXPECT_EQ(std::vector<std::string>{}, inbox_names());
    } else {
      expect_placed(done);
    }
  }
}

}  // namespace
}  // namespace brisvane
