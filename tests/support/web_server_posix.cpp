// nginx started and stopped by the tests, and the loopback sockets over POSIX.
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

#include "support/web_server.h"

// Starts a private nginx for a test and supplies the POSIX socket helpers that the server start
// itself uses. NginxServer::start picks two free ports, has the setup script write configuration
// and certificate into the work folder, spawns nginx with this process's environ, and then polls
// both ports until they accept connections. The process id kept in the server object ties the two
// halves together: once it is set, destroying the object stops nginx, on a failed start as well as
// at the end of a test.
extern char** environ;

namespace brisvane::testing {

namespace fs = std::filesystem;

namespace loopback {

namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. `port`
// is written only on success.
Socket listen_any_port(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback_address(0);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits in poll first, because accept on this blocking listener would otherwise hang with no
// client. NO_SOCKET stands for both a timeout and a failed accept.
Socket accept_within(Socket listener, int wait_ms) {
  if (!readable_within(listener, wait_ms)) return NO_SOCKET;
  const int client = ::accept(static_cast<int>(listener), nullptr, nullptr);
  return client < 0 ? NO_SOCKET : client;
}

Socket connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  return fd;
}

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a write to a departed peer into an error; without it SIGPIPE would by default end the test
// process.
bool send_all(Socket socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Gives the number of bytes read, 0 once the peer has ended its side, or a negative value on
// error.
long receive(Socket socket, char* buffer, std::size_t size) {
  return ::recv(static_cast<int>(socket), buffer, size, 0);
}

// A hang-up or socket error also counts as readable, since poll reports those unasked; the
// following receive tells them apart. A timeout or a failed poll gives false.
bool readable_within(Socket socket, int wait_ms) {
  pollfd entry{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&entry, 1, wait_ms) > 0;
}

void close_after_sending(Socket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
  // Unqualified, this is the close of this namespace, not the system call.
  close(socket);
}

void close(Socket socket) {
  // The leading :: matters: without it the function would call itself.
  if (socket != NO_SOCKET) ::close(static_cast<int>(socket));
}

}  // namespace loopback

namespace {

// A port nobody listens on now: bound once to port 0 and released (nginx takes it next).
int free_loopback_port() {
  // Stays 0 if no listener could be made.
  int port = 0;
  loopback::close(loopback::listen_any_port(port));
  return port;
}

// Single quotes keep spaces and $ in a path literal for the shell. The text must not contain a
// single quote itself, as that would end the quoting.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::unique_ptr<NginxServer> NginxServer::start(const fs::path& work, std::string& why) {
  const fs::path nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) {
    why = "nginx is not installed (Debian's nginx package; scripts/install_deps.sh native)";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<NginxServer> server(new NginxServer());
  server->root_ = work / "www";
  server->certificate_ = work / "certificate.pem";
  server->http_port_ = free_loopback_port();
  server->https_port_ = free_loopback_port();
  const std::string setup = "sh " + quoted(BRISVANE_NGINX_SETUP) + " " + quoted(work.string()) + " " +
                            quoted(server->root_.string()) + " " + std::to_string(server->http_port_) + " " +
                            std::to_string(server->https_port_) + " >/dev/null 2>&1";
  if (std::system(setup.c_str()) != 0) {
    why = "tests/support/nginx_setup.sh could not write the configuration or make the certificate (openssl)";
    return nullptr;
  }
  const std::string prefix = work.string() + "/";
  const std::string config = (work / "nginx.conf").string();
  const std::string error_log = (work / "error.log").string();
  std::vector<std::string> args{nginx.string(), "-p", prefix, "-e", error_log, "-c", config};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    why = "cannot start nginx";
    return nullptr;
  }
  // Set before the wait below, so that giving up after 10 s still stops the process through the
  // destructor.
  server->pid_ = pid;
  // Up when both ports take connections; a failed start ends the process.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // An exit of the spawned process counts as a failed start, so nginx has to stay in the
    // foreground. This waitpid has already reaped it, and clearing pid_ keeps the destructor from
    // signalling an id that may since belong to another process.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      std::ifstream log(error_log);
      why = "nginx ended at start: " + std::string(std::istreambuf_iterator<char>(log.rdbuf()), {});
      return nullptr;
    }
    const loopback::Socket http = loopback::connect_to(server->http_port_);
    // https is tried only once http answers; otherwise it takes over NO_SOCKET, which
    // loopback::close accepts.
    const loopback::Socket https = http == loopback::NO_SOCKET ? http : loopback::connect_to(server->https_port_);
    loopback::close(http);
    if (https != loopback::NO_SOCKET) {
      loopback::close(https);
      return server;
    }
    ::usleep(20000);
  }
  why = "nginx did not come up within 10 s";
  return nullptr;
}

NginxServer::~NginxServer() {
  // Nothing to stop if nginx was never spawned or has already been reaped. The guard also matters
  // for kill itself, where -1 addresses every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting reaps the child and holds the test back until nginx has exited.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace brisvane::testing
