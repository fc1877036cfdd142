// The Windows tests' web: the nginx that tests/wine/run_wine_tests.sh starts on Linux for the
// whole run (a Windows process cannot start a Linux program reliably), found through the
// environment, and the loopback sockets over Winsock.
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <system_error>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "support/web_server.h"

namespace brisvane::testing {

namespace fs = std::filesystem;

namespace loopback {

namespace {

// Attaches a test to an nginx that is already running and supplies the socket helpers over
// Winsock. NginxServer::start reads ports, root and certificate from the environment, makes a
// folder of its own under the shared root and probes the http port before handing the server out.
// The destructor removes that folder and leaves nginx running for the other tests. Winsock is
// started on demand by the two functions that create sockets from nothing; the rest work on a
// socket that already came from them.
void start_winsock() {
  // A local static runs the lambda once, even when several threads get here together. A failed
  // start is not reported here; it shows as a failing ::socket call in the caller.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

SOCKET native(Socket socket) { return static_cast<SOCKET>(socket); }

// SOCKET is unsigned, so its invalid value is mapped by name and callers need to compare with
// NO_SOCKET only.
Socket ours(SOCKET socket) { return socket == INVALID_SOCKET ? NO_SOCKET : static_cast<Socket>(socket); }

}  // namespace

Socket listen_any_port(int& port) {
  start_winsock();
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return NO_SOCKET;
  sockaddr_in address = loopback_address(0);
  int size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(listener);
    return NO_SOCKET;
  }
  port = ntohs(address.sin_port);
  return ours(listener);
}

Socket accept_within(Socket listener, int wait_ms) {
  if (!readable_within(listener, wait_ms)) return NO_SOCKET;
  return ours(::accept(native(listener), nullptr, nullptr));
}

Socket connect_to(int port) {
  start_winsock();
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return NO_SOCKET;
  const sockaddr_in address = loopback_address(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(socket);
    return NO_SOCKET;
  }
  return ours(socket);
}

bool send_all(Socket socket, const char* data, std::size_t size) {
  while (size > 0) {
    // Winsock takes the length as an int, so a size_t is passed in parts of at most 1 MiB. If each
    // part is taken whole, 3,000,000 bytes go out as 1,048,576, 1,048,576 and 902,848.
    const int part = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    const int sent = ::send(native(socket), data, part, 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// May read less than `size`, which is also capped at 1 MiB per call. 0 means the peer ended its
// side, a negative value an error.
long receive(Socket socket, char* buffer, std::size_t size) {
  return ::recv(native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}

bool readable_within(Socket socket, int wait_ms) {
  WSAPOLLFD entry{native(socket), POLLRDNORM, 0};
  // A closed or failed connection counts as readable too, while a timeout (0) or an error (-1)
  // gives false.
  return ::WSAPoll(&entry, 1, wait_ms) > 0;
}

void close_after_sending(Socket socket) {
  ::shutdown(native(socket), SD_SEND);
  close(socket);
}

void close(Socket socket) {
  if (socket != NO_SOCKET) ::closesocket(native(socket));
}

}  // namespace loopback

namespace {

std::optional<int> port_from(const std::optional<std::string>& text) {
  int port = 0;
  if (!text) return std::nullopt;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  // The whole text must be a number from 1 to 65535: "8080" passes, while "8080x", " 8080", "0",
  // "65536" and an empty text give nothing.
  if (error != std::errc() || end != text->data() + text->size() || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::start(const fs::path&, std::string& why) {
  const auto http_port = port_from(get_env("BRISVANE_TEST_NGINX_HTTP_PORT"));
  const auto https_port = port_from(get_env("BRISVANE_TEST_NGINX_HTTPS_PORT"));
  const auto root = get_env("BRISVANE_TEST_NGINX_ROOT");
  const auto certificate = get_env("BRISVANE_TEST_NGINX_CERTIFICATE");
  // Empty values are refused like missing ones; an empty root would turn the test folder into a
  // path relative to the current directory.
  if (!http_port || !https_port || !root || root->empty() || !certificate || certificate->empty()) {
    why = "BRISVANE_TEST_NGINX_HTTP_PORT, _HTTPS_PORT, _ROOT and _CERTIFICATE do not name the nginx of the Wine "
          "run (tests/wine/run_wine_tests.sh starts one)";
    return nullptr;
  }
  std::unique_ptr<NginxServer> server(new NginxServer());
  server->http_port_ = *http_port;
  server->https_port_ = *https_port;
  server->certificate_ = path_from_text(*certificate);
  // A folder of its own in the shared root: the test binary may run in several processes.
  static std::atomic<int> counter{0};
  std::error_code error;
  // The process id separates test processes and the counter separates servers within one, as in
  // "test-1234-0" and "test-1234-1".
  for (int attempt = 0; attempt < 100 && server->root_.empty(); ++attempt) {
    const std::string name = "test-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
    const fs::path folder = path_from_text(*root) / name;
    // create_directory returns false without an error when the folder already exists, for instance
    // one left by an earlier process with the same id. The next attempt then uses the next number,
    // so a folder is never shared.
    if (fs::create_directory(folder, error)) {
      server->root_ = folder;
      // With this prefix, url_path("/a.zip") becomes "/test-1234-0/a.zip", which matches the
      // folder's place under the served root.
      server->url_prefix_ = "/" + name;
    }
  }
  if (server->root_.empty()) {
    why = "cannot make a folder in " + *root + ": " + error.message();
    return nullptr;
  }
  // Only the http port is probed. On failure the returning unique_ptr destroys the server, which
  // removes the folder just made.
  const loopback::Socket probe = loopback::connect_to(server->http_port_);
  if (probe == loopback::NO_SOCKET) {
    why = "nothing listens on the nginx port " + std::to_string(server->http_port_) + " of the Wine run";
    return nullptr;
  }
  loopback::close(probe);
  return server;
}

NginxServer::~NginxServer() {
  std::error_code ignored;
  // Both members are set together after the folder was created, so nothing is deleted for a server
  // that never got one. The error_code overload reports a failed removal instead of throwing out
  // of the destructor.
  if (!root_.empty() && !url_prefix_.empty()) fs::remove_all(root_, ignored);
}

}  // namespace brisvane::testing
