// The HTTP client against nginx and the fault proxy: ranges, bounds, speed floor, redirects, TLS.
// Under Wine, WinHTTP's proxy paths do not run: a new prefix asks for automatic detection,
// which finds no configuration there, so every request goes direct; and a certificate cannot
// be matched to an IP address host (see HttpsTrustsTheGivenBundleOnly).
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/web_fixture.h"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::ProxyFault;

// Each URL goes through check_http_url with its own setting of the plain http switch. A refusal
// must carry the kind RefusedUrl, and one full message is pinned at the end, because the text
// names both the URL and the rule that it broke.
TEST(HttpUrlTest, AllowsHttpsAndPlainHttpOnlyToLoopback) {
  struct Case {
    std::string url;
    bool allow_plain_http;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a.zip", false, true},
      {"HTTPS://example.com:8443/a.zip?x=1", false, true},
      {"http://127.0.0.1:8080/a.zip", false, true},
      {"http://127.1.2.3/a.zip", false, true},
      {"http://localhost/a.zip", false, true},
      {"http://[::1]:81/a.zip", false, true},
      {"http://example.com/a.zip", false, false},
      {"http://127.0.0.1.example.com/a.zip", false, false},
      {"http://128.0.0.1/a.zip", false, false},
      {"http://127.0.0.256/a.zip", false, false},
      {"http://example.com/a.zip", true, true},
      {"ftp://example.com/a.zip", true, false},
      {"https://user@example.com/a.zip", false, false},
      {"https:///a.zip", false, false},
      {"https://example.com:x/a.zip", false, false},
      {"https://example.com/a b.zip", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = check_http_url(c.url, c.allow_plain_http);
    EXPECT_EQ(c.allowed, checked.has_value());
    // The error of a std::expected may be read only when it holds no value, so allowed URLs skip
    // this check.
    if (!checked) {
      EXPECT_EQ(HttpErrorKind::RefusedUrl, checked.error().kind);
    }
  }
  EXPECT_EQ("refused the URL http://example.com/a.zip: plain http is allowed only for a loopback host",
            check_http_url("http://example.com/a.zip", false).error().message);
}

TEST(HttpUrlTest, ResolvesRedirectLocations) {
  struct Case {
    std::string location;
    std::optional<std::string> resolved;
  };
  // The base has a port, a folder and a query so that each form of location shows what it
  // inherits. "x.zip" replaces the last path segment and drops "?t=1", "/other/x.zip" keeps the
  // host and port 8443, and "//cdn.example.net/x.zip" takes over just the scheme.
  const std::string base = "https://example.com:8443/releases/app.zip?t=1";
  // Resolving does not judge plain http: an https base may yield an http URL here, and the refusal
  // comes later as RefusedRedirect. A location with CR LF gives nothing, since a line break in it
  // could start a header of its own.
  const Case cases[] = {
      {"https://cdn.example.net/x.zip", "https://cdn.example.net/x.zip"},
      {"http://cdn.example.net/x.zip", "http://cdn.example.net/x.zip"},
      {"//cdn.example.net/x.zip", "https://cdn.example.net/x.zip"},
      {"/other/x.zip", "https://example.com:8443/other/x.zip"},
      {"x.zip", "https://example.com:8443/releases/x.zip"},
      {"ftp://example.com/x.zip", std::nullopt},
      {"/a\r\nSet-Cookie: x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(c.resolved, resolve_redirect(base, c.location));
  }
}

// Adds a recording GET and short time limits to the web fixture. Tests publish a file, set a fault
// on the proxy where they need one, fetch, and then compare what came back with the published
// bytes.
class HttpClientTest : public testing::WebTest {
 protected:
  // The body and the heads are kept beside the result because a failed transfer may already have
  // delivered bytes, and the tests check those too.
  struct Fetched {
    HttpResult<HttpTransfer> result;
    std::string body;
    std::vector<HttpResponseHead> heads;
  };

  // The callbacks hold references to locals of this call, so they must not be used after http_get
  // returns. The cancel flag belongs to the caller and must outlive the call; null means that the
  // request has no flag.
  Fetched fetch(const HttpRequest& request, const HttpOptions& options, const std::atomic<bool>* cancel = nullptr,
                std::function<void(std::string&)> after_chunk = nullptr) {
    // Starts as a failure, so a Fetched can never look successful before http_get has given its
    // result.
    Fetched fetched{http_error(HttpErrorKind::Network, "not run"), {}, {}};
    HttpCallbacks callbacks;
    callbacks.start = [&](const HttpResponseHead& head) -> std::expected<void, std::string> {
      fetched.heads.push_back(head);
      return {};
    };
    // The sink always reports success, so a failed fetch in these tests comes from the client and
    // not from its receiver.
    callbacks.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
      fetched.body.append(chunk);
      // Runs after the append, so the hook sees the body with the current chunk included. The
      // cancel tests use it to act in the middle of a transfer.
      if (after_chunk) after_chunk(fetched.body);
      return {};
    };
    callbacks.cancel = cancel;
    fetched.result = http_get(request, options, callbacks);
    return fetched;
  }

  // Over https to `host`: only a bundle holding the server's certificate lets the GET through,
  // and nothing of the body comes before the certificate is judged.
  void expect_only_bundle_trusted(const std::string& host) {
    publish("p.zip", "over tls");
    // The stranger's certificate is put first, so a client that read just the first certificate of
    // a bundle would fail the second case.
    const std::filesystem::path both = temp_ / "both.pem";
    testing::write_text(both, testing::read_text(server_->stranger_certificate()) +
                                  testing::read_text(server_->certificate()));
    struct Case {
      std::string name;
      std::optional<std::filesystem::path> bundle;
      bool trusted;
    };
    // No bundle means the system's roots, which do not hold the test server's certificate. A
    // bundle that cannot be read has to end in the same Tls kind, with nothing delivered to the
    // sink.
    const Case cases[] = {
        {"the server's certificate", server_->certificate(), true},
        {"a bundle holding it after another", both, true},
        {"another certificate for the same names", server_->stranger_certificate(), false},
        {"a bundle that cannot be read", temp_ / "none.pem", false},
        {"the system's roots", std::nullopt, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HttpOptions options = quick_options();
      options.ca_bundle = c.bundle;
      // The request is filled by position: URL, first byte wanted, validator for a range, and the
      // largest size accepted. The 8 bytes of "over tls" are far below 100, so size plays no part
      // here.
      const auto fetched = fetch({https_url("/p.zip", host), 0, "", 100}, options);
      if (c.trusted) {
        // A failed ASSERT leaves this helper but not the test that called it, and the remaining
        // cases are not run. Code added after a call to the helper would still run.
        ASSERT_TRUE(fetched.result) << fetched.result.error().message;
        EXPECT_EQ("over tls", fetched.body);
      } else {
        ASSERT_FALSE(fetched.result);
        EXPECT_EQ(HttpErrorKind::Tls, fetched.result.error().kind) << fetched.result.error().message;
        EXPECT_EQ("", fetched.body);
      }
    }
  }

  // The speed floor looks at windows of 300 ms, so a stalled transfer ends as TooSlow long before
  // the 20 s overall limit. Tests that want another ending for a stall set the window to zero,
  // which turns the floor off.
  HttpOptions quick_options() const {
    HttpOptions options;
    options.connect_timeout = 5s;
    options.overall_timeout = 20s;
    options.low_speed_bytes_per_second = 1000;
    options.low_speed_window = 300ms;
    return options;
  }
};

// Larger than the offsets of 1000, 50000 and 70000 at which the proxy faults strike, so those
// faults hit in the middle of the body.
constexpr std::size_t FILE_SIZE = 300000;

TEST_F(HttpClientTest, FetchesWholeAndRanges) {
  const std::string bytes = pseudo_random_bytes(FILE_SIZE, 1);
  publish("p.zip", bytes);
  const HttpOptions options = quick_options();
  // The accepted size equals the file's size exactly, which shows that the limit is inclusive. The
  // fault test below passes one byte less and expects TooLarge.
  const auto whole = fetch({proxy_url("/p.zip"), 0, "", FILE_SIZE}, options);
  ASSERT_TRUE(whole.result) << whole.result.error().message;
  EXPECT_EQ(bytes, whole.body);
  ASSERT_EQ(1u, whole.heads.size());
  EXPECT_FALSE(whole.heads[0].partial);
  EXPECT_EQ(std::optional<std::uint64_t>(FILE_SIZE), whole.heads[0].body_length);
  const std::string validator = whole.heads[0].validator;
  // An empty validator means a range without a condition. If it were empty here, the first case
  // below would silently repeat the second one.
  ASSERT_FALSE(validator.empty());

  struct Case {
    std::string name;
    std::string if_range;
    bool partial;
  };
  const Case cases[] = {
      {"the same resource: its tail", validator, true},
      {"no validator: its tail", "", true},
      {"a changed resource: the whole", "\"0-0\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks for the file from byte 1000 on. A match, or no condition, gives the last 299000 bytes
    // with partial set. A validator that no longer matches gives all 300000 bytes from the start
    // with partial clear, so a receiver must look at the head before it appends to what it has.
    const auto ranged = fetch({proxy_url("/p.zip"), 1000, c.if_range, FILE_SIZE}, options);
    ASSERT_TRUE(ranged.result) << ranged.result.error().message;
    ASSERT_EQ(1u, ranged.heads.size());
    EXPECT_EQ(c.partial, ranged.heads[0].partial);
    EXPECT_EQ(c.partial ? bytes.substr(1000) : bytes, ranged.body);
  }
}

// Each row pairs a proxy fault or a request with the error kind it must produce and with the most
// bytes that may have reached the sink. A bound of 0 means that the failure has to be noticed
// before any body is delivered.
TEST_F(HttpClientTest, FailsWithTheKindOfEachFault) {
  const std::string bytes = pseudo_random_bytes(FILE_SIZE, 2);
  publish("p.zip", bytes);
  struct Case {
    std::string name;
    ProxyFault fault;
    std::uint64_t max_size;
    std::string path;
    HttpErrorKind kind;
    std::size_t body_at_most;  // what may have reached the sink
  };
  // With FILE_SIZE - 1 as the limit, the declared length alone is enough to refuse, hence no body
  // at all. The endless body is caught while it streams, after FILE_SIZE bytes at most.
  const Case cases[] = {
      {"dropped connection", {ProxyFault::DropAfter, 70000}, FILE_SIZE, "/p.zip", HttpErrorKind::Network, 70000},
      {"stalled transfer", {ProxyFault::Stall, 50000}, FILE_SIZE, "/p.zip", HttpErrorKind::TooSlow, 50000},
      {"endless body", {ProxyFault::EndlessBody}, FILE_SIZE, "/p.zip", HttpErrorKind::TooLarge, FILE_SIZE},
      {"declared too large", {}, FILE_SIZE - 1, "/p.zip", HttpErrorKind::TooLarge, 0},
      {"missing file", {}, FILE_SIZE, "/none.zip", HttpErrorKind::HttpStatus, 0},
      {"redirect to http", {ProxyFault::RedirectToHttp}, FILE_SIZE, "/p.zip", HttpErrorKind::RefusedRedirect, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->set_fault(c.fault);
    // The proxy's counter runs on across the cases, so only the difference belongs to this fetch.
    const std::uint64_t sent_before = proxy_->body_bytes_sent();
    const auto fetched = fetch({proxy_url(c.path), 0, "", c.max_size}, quick_options());
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(c.kind, fetched.result.error().kind) << fetched.result.error().message;
    EXPECT_LE(fetched.body.size(), c.body_at_most);
    // Whatever was delivered before the failure must be a true beginning of the file.
    EXPECT_EQ(bytes.substr(0, fetched.body.size()), fetched.body);
    if (c.fault.kind == ProxyFault::EndlessBody) {
      // Stopped at once: the proxy got no further than the client's socket buffers take.
      EXPECT_LT(proxy_->body_bytes_sent() - sent_before, FILE_SIZE + (16u << 20));
    }
    // The last case leaves a redirect fault behind, and the fetch after the loop needs the proxy
    // to pass the server's 404 through.
    proxy_->set_fault({});
  }
  EXPECT_EQ(404, fetch({proxy_url("/none.zip"), 0, "", FILE_SIZE}, quick_options()).result.error().status);
}

TEST_F(HttpClientTest, FollowsARedirectToHttpOnlyWhenAllowed) {
  publish("p.zip", "package");
  proxy_->set_fault({ProxyFault::RedirectToHttp});
  HttpOptions options = quick_options();
  options.allow_plain_http = true;
  const auto fetched = fetch({proxy_url("/p.zip"), 0, "", 100}, options);
  ASSERT_TRUE(fetched.result) << fetched.result.error().message;
  EXPECT_EQ("package", fetched.body);
  // The first head reported already carries the URL of the redirect's target, so the redirect
  // response itself never reaches the start callback.
  EXPECT_EQ(direct_url("/p.zip"), fetched.heads.at(0).url);

  proxy_->set_fault({ProxyFault::RedirectToHttp, 0, 100});
  // Plain http stays allowed here, so the refusal can come only from the limit on the number of
  // redirects.
  options.max_redirects = 0;
  const auto refused = fetch({proxy_url("/p.zip"), 0, "", 100}, options);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(HttpErrorKind::RefusedRedirect, refused.result.error().kind);
}

TEST_F(HttpClientTest, CancelsBetweenChunksAndTimesOut) {
  publish("p.zip", pseudo_random_bytes(FILE_SIZE, 3));
  std::atomic<bool> cancel{false};
  // The flag is raised inside the first chunk's callback. The client has to notice it before the
  // rest arrives, so fewer than 300000 bytes may be in the body.
  const auto cancelled = fetch({proxy_url("/p.zip"), 0, "", FILE_SIZE}, quick_options(), &cancel,
                               [&](std::string&) { cancel = true; });
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(HttpErrorKind::Cancelled, cancelled.result.error().kind);
  EXPECT_LT(cancelled.body.size(), FILE_SIZE);

  // A stall with the floor off ends at the overall time.
  proxy_->set_fault({ProxyFault::Stall, 1000});
  HttpOptions options = quick_options();
  options.low_speed_window = 0ms;
  options.overall_timeout = 300ms;
  const auto timed_out = fetch({proxy_url("/p.zip"), 0, "", FILE_SIZE}, options);
  ASSERT_FALSE(timed_out.result);
  EXPECT_EQ(HttpErrorKind::Timeout, timed_out.result.error().kind) << timed_out.result.error().message;
}

TEST_F(HttpClientTest, SeesTheCancelFlagWhileATransferStalls) {
  publish("p.zip", pseudo_random_bytes(FILE_SIZE, 4));
  proxy_->set_fault({ProxyFault::Stall, 1000});
  HttpOptions options = quick_options();
  options.low_speed_window = 0ms;  // only the cancel flag or the overall time can end the stall
  std::atomic<bool> cancel{false};
  std::atomic<bool> stalled{false};  // the bytes before the stall have come
  // Raises the flag from outside while the transfer is waiting for bytes, when no callback runs
  // that could do it.
  std::thread canceller([&] {
    // Bounds the wait, so the thread ends even if the 1000 bytes never arrive.
    const auto give_up = std::chrono::steady_clock::now() + options.overall_timeout;
    while (!stalled && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    // Gives the client time to go back to waiting, so that the flag is raised during the stall and
    // not while a chunk is being handled.
    std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = fetch({proxy_url("/p.zip"), 0, "", FILE_SIZE}, options, &cancel,
                             [&](std::string& body) { stalled = body.size() >= 1000; });
  const auto took = std::chrono::steady_clock::now() - started;
  // Releases the thread at once if the fetch ended before the stall. The join has to come before
  // the ASSERT below, because leaving the test with a joinable std::thread would terminate the
  // process.
  stalled = true;
  canceller.join();
  ASSERT_FALSE(fetched.result);
  EXPECT_EQ(HttpErrorKind::Cancelled, fetched.result.error().kind) << fetched.result.error().message;
  // A quarter of 20 s is 5 s: generous for a slow machine, yet far too short for the overall time
  // limit to have ended the transfer.
  EXPECT_LT(took, options.overall_timeout / 4);
}

TEST_F(HttpClientTest, HttpsTrustsTheGivenBundleOnly) {
  // Wine's crypt32 matches the server's name against the certificate's DNS names only, never
  // its IP addresses (CERT_E_CN_NO_MATCH), so no certificate is good for 127.0.0.1 there.
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine cannot match an IP address host against a certificate; the host name case runs";
  }
  expect_only_bundle_trusted("127.0.0.1");
}

// The name localhost can be matched against the certificate's DNS names, so this case needs no
// skip under Wine.
TEST_F(HttpClientTest, HttpsTrustsTheGivenBundleOnlyByHostName) { expect_only_bundle_trusted("localhost"); }

}  // namespace
}  // namespace brisvane
