// One HTTP exchange over WinHTTP with the user's proxy settings, automatic configuration
// included (as the browser has them); a CA bundle is checked against the server's certificate.
// The request runs asynchronously, so that the cancel flag, the speed floor and the deadline
// are looked at while WinHTTP waits: a synchronous call can be ended only by its own timeout.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "platform/http_exchange.h"
#include "platform/path_text.h"
#include "platform/win32/wide_text.h"

namespace brisvane {

namespace {

using win32::from_wide;
using win32::to_wide;

struct InternetDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetDeleter>;

constexpr DWORD READ_BUFFER_SIZE = 65536;
// The longest wait between two looks at the cancel flag, the speed floor and the deadline.
constexpr DWORD LONGEST_POLL_MS = 100;

// What WinHTTP's callback reports about the one operation pending on a request. WinHTTP may
// call back after the exchange has given up on an operation (it ends with the request handle's
// closing), so the state, and the buffer that a read fills, belong to the callback: it frees
// them when the handle closes.
struct PendingOperation {
  HANDLE completed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD error = 0;      // of a failed operation; zero for success
  DWORD available = 0;  // of WinHttpQueryDataAvailable
  DWORD read = 0;       // of WinHttpReadData
  std::vector<char> buffer = std::vector<char>(READ_BUFFER_SIZE);
  ~PendingOperation() {
    if (completed != nullptr) CloseHandle(completed);
  }
};

void CALLBACK on_request_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_size) {
  auto* pending = reinterpret_cast<PendingOperation*>(context);
  if (pending == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete pending;
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      pending->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      pending->available = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      pending->read = info_size;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  SetEvent(pending->completed);
}

HttpError winhttp_failure(DWORD code, const std::string& url, bool in_body, bool floor_on) {
  HttpErrorKind kind = HttpErrorKind::Network;
  // Wine's WinHTTP reports a receive that timed out with the socket's WSAETIMEDOUT.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
    // The receive time is the speed floor's window: a read that waited it out is a stall.
    kind = in_body && floor_on ? HttpErrorKind::TooSlow : HttpErrorKind::Timeout;
  } else if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
             code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID || code == ERROR_WINHTTP_SECURE_INVALID_CA ||
             code == ERROR_WINHTTP_SECURE_CERT_REV_FAILED || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
             code == ERROR_WINHTTP_SECURE_INVALID_CERT || code == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
    kind = HttpErrorKind::Tls;
  }
  return HttpError{kind, "cannot download " + url + ": WinHTTP error " + std::to_string(code)};
}

std::string query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 65536) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return from_wide(text);
}

// Applies the user's proxy settings to `request`: automatic detection or a configuration
// script when set, else the named proxy with its bypass list, else none. The lookup has a
// synchronous session of its own, as WinHttpGetProxyForUrl wants.
void apply_user_proxy(HINTERNET request, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return;
  const auto release = [&] {
    if (user.lpszAutoConfigUrl) GlobalFree(user.lpszAutoConfigUrl);
    if (user.lpszProxy) GlobalFree(user.lpszProxy);
    if (user.lpszProxyBypass) GlobalFree(user.lpszProxyBypass);
  };
  bool applied = false;
  if (user.fAutoDetect || user.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS automatic{};
    if (user.fAutoDetect) {
      automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (user.lpszAutoConfigUrl != nullptr) {
      automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      automatic.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
    }
    automatic.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    InternetHandle session(WinHttpOpen(L"brisvane-app", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (session && WinHttpGetProxyForUrl(session.get(), url.c_str(), &automatic, &info)) {
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      applied = true;
      if (info.lpszProxy) GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    }
  }
  if (!applied && user.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = user.lpszProxy;
    info.lpszProxyBypass = user.lpszProxyBypass;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
  release();
}

// Whether the server's certificate is one of the bundle's or was signed by one of them
// (WinHTTP still checks its name and dates; the chain is not followed further).
bool trusted_by_bundle(HINTERNET request, const std::string& pem) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || server == nullptr) {
    return false;
  }
  bool trusted = false;
  constexpr std::string_view END = "-----END CERTIFICATE-----";
  std::size_t start = 0;
  while (!trusted) {
    const std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----", start);
    const std::size_t end = begin == std::string::npos ? begin : pem.find(END, begin);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(begin, end + END.size() - begin);
    start = end + END.size();
    DWORD der_size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &der_size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(der_size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &der_size, nullptr, nullptr)) {
      continue;
    }
    PCCERT_CONTEXT anchor = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der_size);
    if (anchor == nullptr) continue;
    if (CertCompareCertificate(X509_ASN_ENCODING, server->pCertInfo, anchor->pCertInfo)) {
      trusted = true;
    } else if (CertCompareCertificateName(X509_ASN_ENCODING, &server->pCertInfo->Issuer,
                                          &anchor->pCertInfo->Subject)) {
      trusted = CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                  const_cast<CERT_CONTEXT*>(server), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                  const_cast<CERT_CONTEXT*>(anchor), 0, nullptr) != FALSE;
    }
    CertFreeCertificateContext(anchor);
  }
  CertFreeCertificateContext(server);
  return trusted;
}

std::string read_bundle(const std::filesystem::path& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[16384];
  DWORD got = 0;
  // A bundle of a few hundred certificates is a few hundred KiB; more is not a bundle.
  while (text.size() < (4u << 20) && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(file);
  return text;
}

int clamp_ms(std::chrono::milliseconds value) {
  return static_cast<int>(std::min<long long>(std::max<long long>(value.count(), 1), 0x7fffffff));
}

}  // namespace

HttpResult<HttpExchange> http_exchange(const std::string& url, const HttpRequest& request, const HttpOptions& options,
                                       const HttpCallbacks& callbacks, HttpClock::time_point deadline) {
  const HttpClock::time_point start = HttpClock::now();
  if (deadline <= start) return http_error(HttpErrorKind::Timeout, "the time for downloading " + url + " ran out");
  const std::wstring wide_url = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
    return http_error(HttpErrorKind::RefusedUrl, "refused the URL " + url + ": WinHTTP cannot read it");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  InternetHandle session(WinHttpOpen(L"brisvane-app", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return std::unexpected(winhttp_failure(GetLastError(), url, false, false));
  const bool floor_on = options.low_speed_window.count() > 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start);
  const int connect_ms = clamp_ms(std::min(options.connect_timeout, left));
  // A receive waits at most the floor's window (a stall ends there) and never past the deadline.
  const int receive_ms = clamp_ms(floor_on ? std::min(options.low_speed_window, left) : left);
  WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, connect_ms, receive_ms);
  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return std::unexpected(winhttp_failure(GetLastError(), url, false, false));
  InternetHandle handle(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return std::unexpected(winhttp_failure(GetLastError(), url, false, false));
  HINTERNET req = handle.get();
  // From here the callback owns `pending` (it frees it when the request handle closes).
  auto* pending = new PendingOperation();
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(pending);
  if (pending->completed == nullptr ||
      WinHttpSetStatusCallback(req, on_request_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK ||
      !WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD code = GetLastError();
    WinHttpSetStatusCallback(req, nullptr, 0, 0);
    delete pending;
    return std::unexpected(winhttp_failure(code, url, false, false));
  }
  // Until the body starts only the cancel flag is watched (the connect and receive timeouts
  // bound the wait for the head); the speed floor's windows start with the body.
  HttpOptions without_floor = options;
  without_floor.low_speed_window = std::chrono::milliseconds(0);
  TransferWatch head_watch(request, without_floor, callbacks, start);
  TransferWatch* watch = &head_watch;
  bool in_body = false;
  // Waits for the operation just started (`started`: its call's result), looking at the cancel
  // flag, the speed floor and the deadline meanwhile.
  const auto complete = [&](BOOL started) -> HttpResult<void> {
    if (!started) return std::unexpected(winhttp_failure(GetLastError(), url, in_body, floor_on));
    while (WaitForSingleObject(pending->completed, LONGEST_POLL_MS) != WAIT_OBJECT_0) {
      if (auto watched = watch->idle(HttpClock::now()); !watched) return watched;
      if (HttpClock::now() >= deadline) {
        return http_error(HttpErrorKind::Timeout, "the time for downloading " + url + " ran out");
      }
    }
    if (pending->error != 0) return std::unexpected(winhttp_failure(pending->error, url, in_body, floor_on));
    return {};
  };
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  apply_user_proxy(req, wide_url);
  std::string bundle;
  if (secure && options.ca_bundle) {
    bundle = read_bundle(*options.ca_bundle);
    if (bundle.empty()) {
      return http_error(HttpErrorKind::Tls, "cannot read the CA bundle " + path_to_text(*options.ca_bundle));
    }
    // The bundle's certificates stand in for the system's roots: checked by hand below.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  std::wstring headers;
  if (request.offset > 0) {
    headers = L"Range: bytes=" + std::to_wstring(request.offset) + L"-\r\n";
    if (!request.if_range.empty()) {
      if (request.if_range.find_first_of("\r\n") != std::string::npos) {
        return http_error(HttpErrorKind::Sink, "the validator holds a line break");
      }
      headers += L"If-Range: " + to_wide(request.if_range) + L"\r\n";
    }
  }
  if (auto sent = complete(WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                               headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA,
                                               0, 0, context));
      !sent) {
    return std::unexpected(sent.error());
  }
  if (auto answered = complete(WinHttpReceiveResponse(req, nullptr)); !answered) {
    return std::unexpected(answered.error());
  }
  if (!bundle.empty() && !trusted_by_bundle(req, bundle)) {
    return http_error(HttpErrorKind::Tls,
                      "cannot download " + url + ": the server's certificate is not the CA bundle's");
  }

  HttpExchange result;
  RawHttpHead& raw = result.raw;
  const std::string status = query_text(req, WINHTTP_QUERY_STATUS_CODE);
  std::from_chars(status.data(), status.data() + status.size(), raw.status);
  const std::string length = query_text(req, WINHTTP_QUERY_CONTENT_LENGTH);
  std::uint64_t declared = 0;
  const auto [at, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (error == std::errc() && at == length.data() + length.size() && !length.empty()) raw.content_length = declared;
  raw.content_range = query_text(req, WINHTTP_QUERY_CONTENT_RANGE);
  raw.etag = query_text(req, WINHTTP_QUERY_ETAG);
  raw.last_modified = query_text(req, WINHTTP_QUERY_LAST_MODIFIED);
  raw.location = query_text(req, WINHTTP_QUERY_LOCATION);
  if (is_redirect(raw)) return result;
  auto head = judge_head(raw, request, url);
  if (!head) return std::unexpected(head.error());
  result.transfer.head = *head;
  if (callbacks.start) {
    auto started = callbacks.start(*head);
    if (!started) return http_error(HttpErrorKind::Sink, started.error());
  }
  TransferWatch body_watch(request, options, callbacks, HttpClock::now());
  body_watch.begin_body(*head);
  watch = &body_watch;
  in_body = true;
  while (true) {
    // What has arrived, as soon as any has: a read of a whole buffer would wait until it
    // fills, and the bytes before a stall or a cut would never reach the sink.
    pending->available = 0;
    if (auto queried = complete(WinHttpQueryDataAvailable(req, nullptr)); !queried) {
      return std::unexpected(queried.error());
    }
    if (pending->available == 0) break;
    pending->read = 0;
    const DWORD wanted = std::min(pending->available, READ_BUFFER_SIZE);
    if (auto read = complete(WinHttpReadData(req, pending->buffer.data(), wanted, nullptr)); !read) {
      return std::unexpected(read.error());
    }
    if (pending->read == 0) break;
    if (auto accepted = body_watch.chunk(std::string_view(pending->buffer.data(), pending->read), HttpClock::now());
        !accepted) {
      return std::unexpected(accepted.error());
    }
  }
  result.transfer.body_bytes = body_watch.body_bytes();
  return result;
}

}  // namespace brisvane
