// A real web server for the download tests: nginx on free loopback ports, serving a folder
// over http and https (a certificate made at start), and a fault proxy in front of it.
// Natively each test starts its own nginx; the Windows tests, which cannot start a Linux
// program, share one that tests/wine/run_wine_tests.sh starts, each in a folder of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace brisvane::testing {

class NginxServer {
 public:
  // POSIX: starts nginx (the Debian package's /usr/sbin/nginx) serving work/www, with its
  // configuration (tests/support/nginx_setup.sh), certificate and logs in `work`.
  // Windows: takes the nginx of the Wine run from BRISVANE_TEST_NGINX_HTTP_PORT, _HTTPS_PORT,
  // _ROOT (its served folder) and _CERTIFICATE, and serves a new folder of that root; `work`
  // is not used.
  // Nothing when nginx or openssl is missing or nginx does not come up; `why` then says so.
  static std::unique_ptr<NginxServer> start(const std::filesystem::path& work, std::string& why);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  // The self-signed certificate (for localhost and 127.0.0.1) as a CA bundle.
  const std::filesystem::path& certificate() const { return certificate_; }
  // Another self-signed certificate for the same names, which the server does not hold.
  std::filesystem::path stranger_certificate() const {
    return certificate_.parent_path() / "stranger-certificate.pem";
  }
  // The folder this server's files go in, and the URL path of `path` (from "/") in it.
  const std::filesystem::path& root() const { return root_; }
  std::string url_path(std::string_view path) const { return url_prefix_ + std::string(path); }

 private:
  NginxServer() = default;
  std::filesystem::path root_;
  std::string url_prefix_;
  int pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  std::filesystem::path certificate_;
};

// What the proxy does to the next `connections` connections; later ones pass through.
struct ProxyFault {
  enum Kind {
    None,
    DropAfter,       // closes the connection after `at` body bytes
    Stall,           // sends `at` body bytes, then nothing until the client leaves
    EndlessBody,     // drops Content-Length and sends bytes without end after the body
    Tamper,          // flips the bits of the body byte at `at`
    RedirectToHttp,  // answers 302 to the same path at http://127.0.0.1:{upstream}
  };
  Kind kind = None;
  std::uint64_t at = 0;
  int connections = 1;
};

// A loopback proxy of plain HTTP/1.1 in front of one upstream port (nginx's http port).
class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void set_fault(const ProxyFault& fault);
  // Body bytes sent to clients, over every connection so far.
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  int connections_seen() const { return connections_seen_.load(); }

 private:
  void accept_loop();
  void serve(loopback::Socket client, ProxyFault fault);

  int upstream_port_;
  loopback::Socket listener_ = loopback::NO_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  std::atomic<int> connections_seen_{0};
  std::mutex mutex_;
  ProxyFault fault_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace brisvane::testing
