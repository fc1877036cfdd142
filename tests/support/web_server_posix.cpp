// nginx started and stopped by the tests, and the fault proxy over POSIX sockets.
#include "support/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace brisvane::testing {

namespace fs = std::filesystem;

namespace {

// A port nobody listens on now: bound once to port 0 and released (nginx takes it next).
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads up to the blank line that ends a head (at most 64 KiB); what came after it stays in
// `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
  std::string data;
  char buffer[4096];
  while (data.size() < 65536) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end + 4);
      rest = data.substr(end + 4);
      return true;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

// The head without its lines naming `field` (case-blind), before the blank line.
std::string without_field(const std::string& head, std::string_view field) {
  std::string out;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    bool match = line.size() > field.size() && line[field.size()] == ':';
    for (std::size_t i = 0; match && i < field.size(); ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(field[i]));
    }
    if (!match && !line.empty()) out += line + "\r\n";
    start = end + 2;
  }
  return out;
}

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::unique_ptr<NginxServer> NginxServer::start(const fs::path& work, const fs::path& root, std::string& why) {
  const fs::path nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) {
    why = "nginx is not installed (Debian's nginx package; scripts/install_deps.sh native)";
    return nullptr;
  }
  std::unique_ptr<NginxServer> server(new NginxServer());
  fs::create_directories(work / "temp");
  server->certificate_ = work / "certificate.pem";
  const fs::path key = work / "key.pem";
  if (!run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                   "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                   key.string() + "' -out '" + server->certificate_.string() + "'")) {
    why = "openssl could not make the test certificate";
    return nullptr;
  }
  server->http_port_ = free_loopback_port();
  server->https_port_ = free_loopback_port();
  const std::string temp = (work / "temp").string();
  std::ofstream(work / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << (work / "nginx.pid").string() << ";\nerror_log " << (work / "error.log").string() << ";\n"
      << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
      << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
      << "  scgi_temp_path " << temp << "/scgi;\n  default_type application/octet-stream;\n"
      << "  server { listen 127.0.0.1:" << server->http_port_ << "; root " << root.string() << "; }\n"
      << "  server { listen 127.0.0.1:" << server->https_port_ << " ssl; root " << root.string() << ";\n"
      << "    ssl_certificate " << server->certificate_.string() << ";\n"
      << "    ssl_certificate_key " << key.string() << "; }\n}\n";
  const std::string prefix = work.string() + "/";
  const std::string config = (work / "nginx.conf").string();
  const std::string error_log = (work / "error.log").string();
  std::vector<std::string> args{nginx.string(), "-p", prefix, "-e", error_log, "-c", config};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    why = "cannot start nginx";
    return nullptr;
  }
  server->pid_ = pid;
  // Up when both ports take connections; a failed start ends the process.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      why = "nginx ended at start: " + std::string(std::istreambuf_iterator<char>(std::ifstream(error_log).rdbuf()), {});
      return nullptr;
    }
    const int a = connect_loopback(server->http_port_);
    const int b = a >= 0 ? connect_loopback(server->https_port_) : -1;
    if (a >= 0) ::close(a);
    if (b >= 0) {
      ::close(b);
      return server;
    }
    ::usleep(20000);
  }
  why = "nginx did not come up within 10 s";
  return nullptr;
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
}

std::string FaultProxy::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultProxy::set_fault(const ProxyFault& fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void FaultProxy::accept_loop() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    ++connections_seen_;
    ProxyFault fault;
    {
      std::lock_guard lock(mutex_);
      if (fault_.kind != ProxyFault::None && fault_.connections > 0) {
        fault = fault_;
        --fault_.connections;
      }
    }
    workers_.emplace_back([this, client, fault] { serve(client, fault); });
  }
}

void FaultProxy::serve(int client, ProxyFault fault) {
  std::string request, ignored;
  if (!read_head(client, request, ignored)) {
    ::close(client);
    return;
  }
  if (fault.kind == ProxyFault::RedirectToHttp) {
    const std::string path = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) -
                                                                      request.find(' ') - 1);
    const std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(upstream_port_) +
                               path + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, answer.data(), answer.size());
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return;
  }
  const int upstream = connect_loopback(upstream_port_);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  // One response per connection, so the relay ends where nginx closes.
  request = without_field(request, "Connection") + "Connection: close\r\n\r\n";
  std::string head, body_start;
  if (!send_all(upstream, request.data(), request.size()) || !read_head(upstream, head, body_start)) {
    ::close(upstream);
    ::close(client);
    return;
  }
  if (fault.kind == ProxyFault::EndlessBody) head = without_field(head, "Content-Length") + "\r\n";
  bool open = send_all(client, head.data(), head.size());
  std::uint64_t offset = 0;
  std::string chunk = body_start;
  char buffer[16384];
  const auto stall = [&] {
    // Holds the connection without a byte until the client leaves or the proxy stops.
    while (!stopping_) {
      pollfd entry{client, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
    }
  };
  bool upstream_done = false;
  while (open) {
    if (chunk.empty()) {
      const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
      if (got <= 0) {
        upstream_done = true;
        break;
      }
      chunk.assign(buffer, static_cast<std::size_t>(got));
    }
    if (fault.kind == ProxyFault::Tamper && fault.at >= offset && fault.at < offset + chunk.size()) {
      chunk[fault.at - offset] = static_cast<char>(~chunk[fault.at - offset]);
    }
    if ((fault.kind == ProxyFault::DropAfter || fault.kind == ProxyFault::Stall) && offset + chunk.size() >= fault.at) {
      const std::size_t keep = static_cast<std::size_t>(fault.at - offset);
      open = send_all(client, chunk.data(), keep);
      body_bytes_sent_ += keep;
      if (open && fault.kind == ProxyFault::Stall) stall();
      open = false;
      break;
    }
    open = send_all(client, chunk.data(), chunk.size());
    if (open) body_bytes_sent_ += chunk.size();
    offset += chunk.size();
    chunk.clear();
  }
  if (open && upstream_done && fault.kind == ProxyFault::EndlessBody) {
    // Bytes without end, until the client gives up (or 1 GiB, so a broken client cannot hang).
    const std::string filler(16384, 'x');
    for (std::uint64_t sent = 0; sent < (1ull << 30) && !stopping_; sent += filler.size()) {
      if (!send_all(client, filler.data(), filler.size())) break;
      body_bytes_sent_ += filler.size();
    }
  }
  ::close(upstream);
  ::shutdown(client, SHUT_WR);
  ::close(client);
}

}  // namespace brisvane::testing
