// http_get's rules over one exchange of the system's HTTP stack: URLs, redirects, heads, bounds.
#include "platform/http_client.h"

#include <charconv>

#include "platform/http_exchange.h"

namespace brisvane {

namespace {

// Fetches a URL by running one exchange per hop: http_get checks the first URL, resolves each
// redirect against the URL that sent it, and stops at the first answer that is no redirect, at an
// error or at the redirect limit. One deadline spans all hops. judge_head decides whether a
// response head is acceptable, and TransferWatch then counts the body against the same limit,
// body_limit, and against the speed floor. The views in this struct point into the URL text that
// was split, so that text must outlive them.
struct UrlParts {
  std::string_view scheme;     // "http" or "https", as written
  std::string_view authority;  // host[:port]
  std::string_view host;
  std::string_view rest;       // from the first '/', '?' or '#' on
};

// Folds only ASCII letters, independent of the locale; other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<UrlParts> split_url(std::string_view url) {
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // along with spaces and control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, colon);
  if (!equal_ignoring_case(parts.scheme, "http") && !equal_ignoring_case(parts.scheme, "https")) return std::nullopt;
  std::string_view after = url.substr(colon + 3);
  const std::size_t end = after.find_first_of("/?#");
  parts.authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  // Credentials in a URL would travel to every redirect's host: not for packages.
  if (parts.authority.empty() || parts.authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for only after the bracket:
  // "[::1]:80" gives the host "[::1]" and the port ":80".
  if (parts.authority.front() == '[') {
    const std::size_t close = parts.authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = parts.authority.substr(0, close + 1);
    port = parts.authority.substr(close + 1);
  } else {
    const std::size_t port_colon = parts.authority.find(':');
    parts.host = parts.authority.substr(0, port_colon);
    port = port_colon == std::string_view::npos ? std::string_view() : parts.authority.substr(port_colon);
  }
  if (parts.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // The port still carries its colon here, so a size of 6 means five digits, and a size of 1 is
    // a colon with nothing after it.
    if (port.front() != ':' || port.size() == 1 || port.size() > 6) return std::nullopt;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return parts;
}

// Takes digits only and the whole text: a sign, a space, trailing characters or a value beyond 64
// bits gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The first byte of "bytes {first}-{last}/{total or *}".
std::optional<std::uint64_t> range_start(std::string_view content_range) {
  if (content_range.substr(0, 6) != "bytes ") return std::nullopt;
  content_range.remove_prefix(6);
  const std::size_t dash = content_range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_number(content_range.substr(0, dash));
}

// For error texts: falls back to the whole URL when it cannot be split.
std::string host_of(std::string_view url) {
  const auto parts = split_url(url);
  return parts ? std::string(parts->host) : std::string(url);
}

}  // namespace

// Judges the text alone and looks no name up. The IPv6 form is compared with its brackets because
// split_url leaves them in the host.
bool is_loopback_host(std::string_view host) {
  if (equal_ignoring_case(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal: four numbers of at most 255, the first 127.
  int fields = 0;
  std::size_t start = 0;
  // The bound includes host.size() so that a trailing dot yields one more, empty field, which is
  // refused: "127.0.0.1." would otherwise pass with four fields.
  while (start <= host.size()) {
    const std::size_t dot = host.find('.', start);
    const std::string_view field = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    const auto value = field.size() <= 3 ? parse_number(field) : std::nullopt;
    if (!value || *value > 255 || (fields == 0 && *value != 127)) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return fields == 4;
}

HttpResult<void> check_http_url(std::string_view url, bool allow_plain_http) {
  const auto parts = split_url(url);
  const auto refuse = [&](std::string_view why) {
    return http_error(HttpErrorKind::RefusedUrl, "refused the URL " + std::string(url) + ": " + std::string(why));
  };
  if (!parts) return refuse("not an http or https URL with a host");
  // The loopback exception applies to the URL a caller passes in; http_get handles redirect
  // targets more strictly.
  if (equal_ignoring_case(parts->scheme, "http") && !allow_plain_http && !is_loopback_host(parts->host)) {
    return refuse("plain http is allowed only for a loopback host");
  }
  return {};
}

std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  const auto base_parts = split_url(base);
  if (!base_parts || location.empty()) return std::nullopt;
  for (const char c : location) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string resolved;
  if (location.find("://") != std::string_view::npos &&
      location.find("://") < location.find_first_of("/?#")) {
    resolved = location;
  } else if (location.substr(0, 2) == "//") {
    resolved = std::string(base_parts->scheme) + ":" + std::string(location);
  } else if (location.front() == '/') {
    resolved = std::string(base_parts->scheme) + "://" + std::string(base_parts->authority) + std::string(location);
  } else {
    std::string_view path = base_parts->rest.substr(0, base_parts->rest.find_first_of("?#"));
    // Keeps the base path up to its last slash: with the base path "/a/b?x=1" and the location
    // "c", "/a/b" is cut to "/a/" and the result ends in "/a/c". A base without a path gets "/".
    path = path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    resolved = std::string(base_parts->scheme) + "://" + std::string(base_parts->authority) +
               (path.empty() ? std::string("/") : std::string(path)) + std::string(location);
  }
  // Puts the result through the same rules as a first URL (scheme, host, no credentials), so
  // callers may split a returned URL without checking for failure.
  if (!split_url(resolved)) return std::nullopt;
  return resolved;
}

// max_size bounds the whole file, so a partial body may bring only what is left: 1000 with an
// offset of 400 leaves 600. The comparison keeps the unsigned subtraction from wrapping when the
// offset is already past the limit.
std::uint64_t body_limit(const HttpRequest& request, bool partial) {
  if (!partial) return request.max_size;
  return request.max_size > request.offset ? request.max_size - request.offset : 0;
}

HttpResult<HttpResponseHead> judge_head(const RawHttpHead& raw, const HttpRequest& request, const std::string& url) {
  HttpResponseHead head;
  head.status = raw.status;
  head.url = url;
  head.body_length = raw.content_length;
  // A 200 answer to a range request is accepted too, with partial left false: the body then starts
  // at the file's first byte, not at the offset. A 206 nobody asked for falls through to the
  // status error.
  if (raw.status == 206 && request.offset > 0) {
    const auto start = range_start(raw.content_range);
    // A missing or unreadable range compares unequal as well, so bytes are never accepted for an
    // unknown position.
    if (start != request.offset) {
      return http_error(HttpErrorKind::Network, "the server at " + host_of(url) + " answered the range from " +
                                                    std::to_string(request.offset) + " with \"" + raw.content_range +
                                                    "\"");
    }
    head.partial = true;
  } else if (raw.status != 200) {
    return http_error(HttpErrorKind::HttpStatus,
                      "the server at " + host_of(url) + " answered HTTP status " + std::to_string(raw.status),
                      raw.status);
  }
  const std::uint64_t limit = body_limit(request, head.partial);
  // Refuses before any body is taken. A response that declares no length passes here and is
  // bounded by the count in TransferWatch::chunk.
  if (head.body_length && *head.body_length > limit) {
    return http_error(HttpErrorKind::TooLarge, "the server at " + host_of(url) + " declares " +
                                                   std::to_string(*head.body_length) + " bytes, more than the " +
                                                   std::to_string(limit) + " expected");
  }
  // A weak ETag may stay the same when bytes change, so it cannot guard a resumed range.
  if (!raw.etag.empty() && raw.etag.substr(0, 2) != "W/") {
    head.validator = raw.etag;
  } else {
    head.validator = raw.last_modified;
  }
  return head;
}

TransferWatch::TransferWatch(const HttpRequest& request, const HttpOptions& options, const HttpCallbacks& callbacks,
                             HttpClock::time_point start)
    : request_(request), options_(options), callbacks_(callbacks), window_start_(start) {}

// Has to run before the first chunk, since the limit depends on whether the server honoured the
// range.
void TransferWatch::begin_body(const HttpResponseHead& head) { limit_ = body_limit(request_, head.partial); }

HttpResult<void> TransferWatch::chunk(std::string_view bytes, HttpClock::time_point now) {
  // body_bytes_ never exceeds limit_, because bytes are added only after this test; the
  // subtraction therefore cannot wrap, while a sum could. With a limit of 600 and 590 counted, a
  // chunk of 11 is refused before the sink sees it.
  if (bytes.size() > limit_ - body_bytes_) {
    return http_error(HttpErrorKind::TooLarge,
                      "the server sent more than the " + std::to_string(limit_) + " bytes expected");
  }
  if (callbacks_.sink) {
    auto accepted = callbacks_.sink(bytes);
    if (!accepted) return http_error(HttpErrorKind::Sink, accepted.error());
  }
  body_bytes_ += bytes.size();
  // Reports the bytes of this body alone, without the offset a resumed request started from.
  if (callbacks_.progress) callbacks_.progress(body_bytes_);
  return idle(now);
}

// Checks cancellation on every call but speed only once a full window has passed. It needs no new
// bytes, so a stalled transfer can be judged too.
HttpResult<void> TransferWatch::idle(HttpClock::time_point now) {
  if (callbacks_.cancel != nullptr && callbacks_.cancel->load(std::memory_order_relaxed)) {
    return http_error(HttpErrorKind::Cancelled, "the download was cancelled");
  }
  const auto window = options_.low_speed_window;
  // A window of zero or less turns the speed check off.
  if (window.count() <= 0 || now - window_start_ < window) return {};
  const std::uint64_t brought = body_bytes_ - window_bytes_;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count();
  // Cross-multiplied to avoid the rounding of a division: with a floor of 1000 bytes per second
  // over 10000 ms, 9999 bytes give 9999000 < 10000000 and fail, while 10000 bytes pass.
  if (brought * 1000 < options_.low_speed_bytes_per_second * static_cast<std::uint64_t>(elapsed_ms)) {
    return http_error(HttpErrorKind::TooSlow,
                      "the transfer brought " + std::to_string(brought) + " bytes in " + std::to_string(elapsed_ms) +
                          " ms, below the floor of " + std::to_string(options_.low_speed_bytes_per_second) +
                          " bytes per second");
  }
  // Each window is judged by its own bytes, so a fast start cannot make up for a later stall.
  window_start_ = now;
  window_bytes_ = body_bytes_;
  return {};
}

HttpResult<HttpTransfer> http_get(const HttpRequest& request, const HttpOptions& options,
                                  const HttpCallbacks& callbacks) {
  auto allowed = check_http_url(request.url, options.allow_plain_http);
  if (!allowed) return std::unexpected(allowed.error());
  // Fixed once, before the first hop, so redirects do not extend the time allowed.
  const HttpClock::time_point deadline = options.overall_timeout.count() > 0
                                             ? HttpClock::now() + options.overall_timeout
                                             : HttpClock::time_point::max();
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto exchange = http_exchange(url, request, options, callbacks, deadline);
    if (!exchange) return std::unexpected(exchange.error());
    if (!is_redirect(exchange->raw)) {
      const HttpTransfer& transfer = exchange->transfer;
      // Catches a connection that closed early; the sink may already have taken the bytes that
      // came. Without a declared length this cannot be told.
      if (transfer.head.body_length && transfer.body_bytes < *transfer.head.body_length) {
        return http_error(HttpErrorKind::Network, "the connection to " + host_of(url) + " ended after " +
                                                      std::to_string(transfer.body_bytes) + " of " +
                                                      std::to_string(*transfer.head.body_length) + " bytes");
      }
      return transfer;
    }
    // Counts the redirects already followed: a maximum of 3 allows four exchanges, and a redirect
    // from the fourth fails.
    if (redirects >= options.max_redirects) {
      return http_error(HttpErrorKind::RefusedRedirect,
                        "more than " + std::to_string(options.max_redirects) + " redirects from " + request.url);
    }
    const auto next = resolve_redirect(url, exchange->raw.location);
    if (!next) {
      return http_error(HttpErrorKind::RefusedRedirect,
                        "refused the redirect from " + url + " to \"" + exchange->raw.location + "\"");
    }
    const auto parts = split_url(*next);
    // No loopback exception here, unlike in check_http_url: unless plain http is allowed, a
    // redirect to it is refused whatever its host.
    if (equal_ignoring_case(parts->scheme, "http") && !options.allow_plain_http) {
      return http_error(HttpErrorKind::RefusedRedirect,
                        "refused the redirect from " + url + " to plain http: " + *next);
    }
    url = *next;
  }
}

// On failure the text gathered so far is dropped and only the error is returned.
HttpResult<std::string> http_get_text(const std::string& url, std::uint64_t max_size, const HttpOptions& options,
                                      const std::atomic<bool>* cancel) {
  std::string text;
  HttpCallbacks callbacks;
  callbacks.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
    text.append(chunk);
    return {};
  };
  callbacks.cancel = cancel;
  auto fetched = http_get(HttpRequest{url, 0, "", max_size}, options, callbacks);
  if (!fetched) return std::unexpected(fetched.error());
  return text;
}

}  // namespace brisvane
