// One HTTP exchange over libcurl's multi interface, so the cancel flag and the speed floor are
// looked at while a transfer waits; proxies come from the standard variables (libcurl's own).
// libcurl is opened at run time (curl_library.h): every call goes through its pointers.
#include <algorithm>
#include <memory>

#include "platform/http_exchange.h"
#include "platform/posix/curl_library.h"

namespace brisvane {

namespace {

using posix::CurlLibrary;

// Runs one HTTP request and returns its head with the body's byte count, or the reason it failed.
// http_exchange drives an easy handle inside a multi handle, and libcurl calls on_header and
// on_body from within multi_perform; both reach the one Exchange through their user pointer. The
// final head is judged before a body byte is accepted. A callback ends the transfer by returning
// 0, leaving its reason in the Exchange, and that reason outranks libcurl's own code. A redirect
// is returned as a result, not followed.
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// The longest wait between two looks at the cancel flag and the speed floor.
constexpr std::chrono::milliseconds LONGEST_POLL{100};

// Holds references to http_exchange's arguments and borrows its easy handle, so it must not
// outlive that call.
struct Exchange {
  const CurlLibrary& curl;
  const std::string& url;
  const HttpRequest& request;
  const HttpCallbacks& callbacks;
  CURL* easy = nullptr;
  TransferWatch watch;
  HttpExchange result;
  // Means a final head was seen, not that it was accepted: redirects and refused heads set it too.
  bool head_done = false;
  std::optional<HttpError> failure;  // why a callback ended the transfer
};

// Takes the first header of that name from the last response. A missing header and an empty one
// both give an empty string.
std::string header_value(const Exchange& exchange, const char* name) {
  curl_header* header = nullptr;
  if (exchange.curl.easy_header(exchange.easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

// At the blank line after a final head: judges it, or records a redirect.
bool finish_head(Exchange& exchange) {
  long status = 0;
  exchange.curl.easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim head: the final one follows
  RawHttpHead& raw = exchange.result.raw;
  raw.status = static_cast<int>(status);
  // Stays -1 when the server announces no length, which leaves content_length unset; 0 is a real,
  // empty body.
  curl_off_t length = -1;
  exchange.curl.easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) raw.content_length = static_cast<std::uint64_t>(length);
  raw.content_range = header_value(exchange, "Content-Range");
  raw.etag = header_value(exchange, "ETag");
  raw.last_modified = header_value(exchange, "Last-Modified");
  raw.location = header_value(exchange, "Location");
  exchange.head_done = true;
  // A redirect's body is not wanted: the transfer ends here.
  if (is_redirect(raw)) return false;
  auto head = judge_head(raw, exchange.request, exchange.url);
  if (!head) {
    exchange.failure = head.error();
    return false;
  }
  exchange.result.transfer.head = *head;
  // The watch must know the head before on_body hands it the first chunk.
  exchange.watch.begin_body(*head);
  if (exchange.callbacks.start) {
    auto started = exchange.callbacks.start(*head);
    if (!started) {
      exchange.failure = HttpError{HttpErrorKind::Sink, started.error()};
      return false;
    }
  }
  return true;
}

// libcurl passes one header line per call, without a terminating zero. Returning anything but the
// full length aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    if (!finish_head(exchange)) return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (!exchange.head_done || exchange.failure) return 0;
  auto accepted = exchange.watch.chunk(std::string_view(data, size * count), HttpClock::now());
  if (!accepted) {
    exchange.failure = accepted.error();
    return 0;
  }
  return size * count;
}

// Codes not listed count as Network. The text comes from the error buffer, or from libcurl's
// general message when that buffer is empty.
HttpError curl_failure(const CurlLibrary& curl, CURLcode code, const char* detail, const std::string& url) {
  HttpErrorKind kind = HttpErrorKind::Network;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::Timeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      kind = HttpErrorKind::Tls;
      break;
    case CURLE_FILESIZE_EXCEEDED:
      kind = HttpErrorKind::TooLarge;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = HttpErrorKind::RefusedUrl;
      break;
    default:
      break;
  }
  const std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl.easy_strerror(code);
  return HttpError{kind, "cannot download " + url + ": " + text};
}

}  // namespace

HttpResult<HttpExchange> http_exchange(const std::string& url, const HttpRequest& request, const HttpOptions& options,
                                       const HttpCallbacks& callbacks, HttpClock::time_point deadline) {
  auto loaded = posix::curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& curl = **loaded;
  // One reading serves the deadline check, the watch and the timeout, so the time left computed
  // below is above zero.
  const HttpClock::time_point start = HttpClock::now();
  if (deadline <= start) return http_error(HttpErrorKind::Timeout, "the time for downloading " + url + " ran out");
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init(), MultiDeleter{&curl});
  if (!easy || !multi) return http_error(HttpErrorKind::Network, "cannot start libcurl");
  Exchange exchange{curl, url, request, callbacks, easy.get(), TransferWatch(request, options, callbacks, start),
                    {}, false, {}};
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&curl});
  if (request.offset > 0 && !request.if_range.empty()) {
    // No line breaks in a header: a validator is the server's, kept by the caller.
    if (request.if_range.find_first_of("\r\n") != std::string::npos) {
      return http_error(HttpErrorKind::Sink, "the validator holds a line break");
    }
    headers.reset(curl.slist_append(nullptr, ("If-Range: " + request.if_range).c_str()));
  }
  // An offset of 1000 gives "1000-", all bytes from 1000 to the end. With If-Range, a server whose
  // file has changed sends the whole file instead.
  const std::string range = std::to_string(request.offset) + "-";
  CURL* e = easy.get();
  curl.easy_setopt(e, CURLOPT_URL, url.c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  // A proxy's reply to CONNECT has its own blank line, which finish_head would otherwise take for
  // the end of the server's head.
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (deadline != HttpClock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
    // The cast rounds down, so 0.4 ms left becomes 0, which libcurl reads as no timeout at all;
    // hence at least 1.
    curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
  if (options.ca_bundle) curl.easy_setopt(e, CURLOPT_CAINFO, options.ca_bundle->c_str());
  if (request.offset > 0) curl.easy_setopt(e, CURLOPT_RANGE, range.c_str());
  if (headers) curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
  curl.easy_setopt(e, CURLOPT_USERAGENT, "brisvane-app");
  curl.multi_add_handle(multi.get(), e);

  // A quarter of the speed window, kept between 5 and 100 ms: a window of 200 ms polls every 50,
  // one of 10 ms every 5, one of 1000 ms every 100.
  const std::chrono::milliseconds poll =
      options.low_speed_window.count() > 0 ? std::min(LONGEST_POLL, std::max(options.low_speed_window / 4,
                                                                              std::chrono::milliseconds(5)))
                                           : LONGEST_POLL;
  int running = 1;
  while (running > 0) {
    if (curl.multi_perform(multi.get(), &running) != CURLM_OK) break;
    // Tested before the idle check, so a transfer that has just finished is not failed for being
    // slow, and a callback's reason is not overwritten.
    if (running == 0 || exchange.failure) break;
    auto watched = exchange.watch.idle(HttpClock::now());
    if (!watched) {
      exchange.failure = watched.error();
      break;
    }
    curl.multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll.count()), nullptr);
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  bool done = false;
  // Read before the handle is removed, since removal discards its messages; the code is copied out
  // for the same reason.
  while (CURLMsg* message = curl.multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) {
      code = message->data.result;
      done = true;
    }
  }
  curl.multi_remove_handle(multi.get(), e);
  if (exchange.failure) return std::unexpected(*exchange.failure);
  // Must come before the test of the code: finish_head ended this transfer by returning 0, which
  // libcurl reports as a write error.
  if (exchange.head_done && is_redirect(exchange.result.raw)) return exchange.result;
  // Reached when multi_perform itself failed and no completion message was queued.
  if (!done) return http_error(HttpErrorKind::Network, "cannot download " + url + ": libcurl stopped");
  if (code != CURLE_OK) return std::unexpected(curl_failure(curl, code, detail, url));
  if (!exchange.head_done) return http_error(HttpErrorKind::Network, "cannot download " + url + ": no response");
  exchange.result.transfer.body_bytes = exchange.watch.body_bytes();
  return exchange.result;
}

}  // namespace brisvane
