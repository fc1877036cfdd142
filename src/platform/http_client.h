// HTTP GET of one URL into the caller's sink, over the system's HTTP stack (libcurl / WinHTTP),
// with the rules a download of packages needs: HTTPS, bounded size and time, resume by range.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// Why a GET failed; a caller decides on these (retry later, resume, give up), never on text.
enum class HttpErrorKind {
  // The URL is malformed, not https, or plain http to a host that is not loopback.
  RefusedUrl,
  // A redirect to a plain http URL (or to a malformed one), or more redirects than allowed.
  RefusedRedirect,
  // Name resolution, connection, a connection closed or reset before the declared end.
  Network,
  // The connect time or the overall time ran out.
  Timeout,
  // The transfer stayed below the speed floor for the floor's whole window.
  TooSlow,
  // The response declares or sends more bytes than the caller's bound.
  TooLarge,
  // The cancel flag was seen set.
  Cancelled,
  // A final status other than 200 (or 206 for a range request); `status` holds it.
  HttpStatus,
  // The TLS handshake or the server's certificate failed.
  Tls,
  // The caller's sink or start callback refused; its message is kept.
  Sink,
  // The system's HTTP stack is missing: on Linux libcurl.so.4, opened at the first GET, could
  // not be loaded (or lacks a call the client makes). Every later GET fails the same way.
  Unavailable,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Network;
  std::string message;  // one English sentence, naming the URL's host where it helps
  int status = 0;       // the HTTP status of HttpStatus
};

// An expected value or its HttpError; like Result, it must be looked at.
template <typename T>
class [[nodiscard]] HttpResult : public std::expected<T, HttpError> {
 public:
  using std::expected<T, HttpError>::expected;
};

inline std::unexpected<HttpError> http_error(HttpErrorKind kind, std::string message, int status = 0) {
  return std::unexpected<HttpError>(HttpError{kind, std::move(message), status});
}

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // The whole GET, redirects included; zero for no limit (the speed floor still bounds it).
  std::chrono::milliseconds overall_timeout{0};
  // A transfer that brings fewer than low_speed_bytes_per_second on average over any window
  // of low_speed_window is abandoned (TooSlow); a window of zero turns the floor off.
  std::uint64_t low_speed_bytes_per_second = 1024;
  std::chrono::milliseconds low_speed_window{30000};
  // PEM certificates to trust instead of the system's (tests, a company's TLS proxy).
  std::optional<std::filesystem::path> ca_bundle;
  // Plain http:// to any host; without it only loopback hosts may be reached so.
  bool allow_plain_http = false;
  int max_redirects = 5;
};

struct HttpRequest {
  std::string url;
  // Above zero: asks for the bytes from `offset` on ("Range: bytes={offset}-"), and, with a
  // validator, only if the resource is still the one it names ("If-Range: {validator}").
  std::uint64_t offset = 0;
  std::string if_range;
  // The most bytes the whole resource may have: a body from `offset` may bring max_size -
  // offset of them, a whole one (200) max_size. A declared length above that fails before any
  // byte reaches the sink, and the byte past it ends the transfer at once (TooLarge).
  std::uint64_t max_size = 0;
};

// What the response's head says, given to the start callback before any body byte.
struct HttpResponseHead {
  int status = 0;
  // True when the body starts at the request's offset (206 with a matching Content-Range);
  // false when it is the whole resource from its first byte (200), e.g. after If-Range
  // found the resource changed.
  bool partial = false;
  // The strong ETag if the server sent one, else Last-Modified; empty when neither.
  std::string validator;
  // The body's declared length, when the server declared one.
  std::optional<std::uint64_t> body_length;
  std::string url;  // after redirects
};

struct HttpCallbacks {
  // Called once with the head of the final response; a failure ends the GET (Sink).
  std::function<std::expected<void, std::string>(const HttpResponseHead&)> start;
  // Each chunk of the body in order; a failure ends the GET (Sink).
  std::function<std::expected<void, std::string>(std::string_view)> sink;
  // Body bytes received so far in this GET; called after each chunk.
  std::function<void(std::uint64_t)> progress;
  // Polled between chunks, and while waiting for them.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpTransfer {
  HttpResponseHead head;
  std::uint64_t body_bytes = 0;  // what reached the sink
};

// GETs request.url, following at most options.max_redirects redirects, each checked by
// check_http_url (a redirect to plain http fails with RefusedRedirect unless allowed), and
// streams the final 200/206 body to callbacks.sink. Fails with an HttpError of its kind; the
// sink may then have received part of the body (body_bytes of the error's context is the
// caller's count).
HttpResult<HttpTransfer> http_get(const HttpRequest& request, const HttpOptions& options,
                                  const HttpCallbacks& callbacks);

// The whole body at `url` (a small file: a feed, a signature), at most `max_size` bytes, with
// http_get's rules and failures.
HttpResult<std::string> http_get_text(const std::string& url, std::uint64_t max_size, const HttpOptions& options,
                                      const std::atomic<bool>* cancel = nullptr);

// Whether `url` may be fetched: "https://" with a host, or "http://" with a loopback host
// (localhost, 127.0.0.0/8, [::1]) or when plain http is allowed. Fails (RefusedUrl) with
// "refused the URL {url}: {why}".
HttpResult<void> check_http_url(std::string_view url, bool allow_plain_http);

// True for "localhost", a dotted 127.x.x.x address and "[::1]" (the host as a URL holds it).
bool is_loopback_host(std::string_view host);

// The absolute URL a redirect's Location names, relative to `base`; nothing when either is
// malformed.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location);

}  // namespace brisvane
