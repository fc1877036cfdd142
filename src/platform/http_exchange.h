// The seam between http_get's rules (redirects, heads, bounds) and the system's HTTP stack:
// one request without redirects, for the posix/ (libcurl) and win32/ (WinHTTP) files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace brisvane {

using HttpClock = std::chrono::steady_clock;

// The response head's fields the rules look at, as the server sent them.
struct RawHttpHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::string content_range;
  std::string etag;
  std::string last_modified;
  std::string location;
};

// A 3xx with a Location: the stack reports it instead of a body.
inline bool is_redirect(const RawHttpHead& head) {
  return head.status >= 300 && head.status < 400 && head.status != 304 && !head.location.empty();
}

// What a final head means for `request`: status 200 (whole resource) or 206 starting at the
// request's offset, a declared length within what max_size leaves for it. Fails with HttpStatus, TooLarge, or
// Network for a range other than the one asked for.
// The most body bytes a response with this head may bring.
std::uint64_t body_limit(const HttpRequest& request, bool partial);

HttpResult<HttpResponseHead> judge_head(const RawHttpHead& raw, const HttpRequest& request, const std::string& url);

// Watches one transfer's body: the byte bound, the cancel flag and the speed floor, and hands
// each accepted chunk to the caller's sink and progress.
class TransferWatch {
 public:
  TransferWatch(const HttpRequest& request, const HttpOptions& options, const HttpCallbacks& callbacks,
                HttpClock::time_point start);
  // The body's bound once its head is known: the rest of max_size from the offset, or all of
  // it for a whole resource. Until then no byte is accepted.
  void begin_body(const HttpResponseHead& head);
  // Checks and delivers one chunk; a chunk that would pass the bound is not delivered.
  HttpResult<void> chunk(std::string_view bytes, HttpClock::time_point now);
  // Checks the cancel flag and the speed floor while no chunk comes.
  HttpResult<void> idle(HttpClock::time_point now);
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  const HttpRequest& request_;
  const HttpOptions& options_;
  const HttpCallbacks& callbacks_;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t limit_ = 0;
  HttpClock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

struct HttpExchange {
  RawHttpHead raw;  // for a redirect: its Location
  HttpTransfer transfer;  // for a final response: its judged head and the bytes delivered
};

// Sends one GET of `url` (no redirects followed, the system's proxy settings applied) and ends
// before `deadline` (HttpClock::time_point::max() for none). A redirect comes back with its
// head alone; any other head goes through judge_head, then callbacks.start, then the body
// through a TransferWatch.
HttpResult<HttpExchange> http_exchange(const std::string& url, const HttpRequest& request, const HttpOptions& options,
                                       const HttpCallbacks& callbacks, HttpClock::time_point deadline);

}  // namespace brisvane
