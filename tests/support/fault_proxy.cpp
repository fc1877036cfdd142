// The fault proxy: one request per connection relayed to the upstream port, with the chosen
// fault applied to the response's body. The sockets are the platform's (loopback_socket.h).
#include <cctype>

#include "support/web_server.h"

namespace brisvane::testing {

namespace {

using loopback::Socket;

// Reads up to the blank line that ends a head (at most 64 KiB); what came after it stays in
// `rest`.
bool read_head(Socket socket, std::string& head, std::string& rest) {
  std::string data;
  char buffer[4096];
  while (data.size() < 65536) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end + 4);
      rest = data.substr(end + 4);
      return true;
    }
    const long got = loopback::receive(socket, buffer, sizeof buffer);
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

// The target of a request line "GET {target} HTTP/1.1".
std::string request_target(const std::string& request) {
  const std::size_t first = request.find(' ');
  const std::size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
  if (second == std::string::npos) return "/";
  return request.substr(first + 1, second - first - 1);
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = loopback::listen_any_port(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  loopback::close(listener_);
}

std::string FaultProxy::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultProxy::set_fault(const ProxyFault& fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void FaultProxy::accept_loop() {
  if (listener_ == loopback::NO_SOCKET) return;
  while (!stopping_) {
    const Socket client = loopback::accept_within(listener_, 20);
    if (client == loopback::NO_SOCKET) continue;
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

void FaultProxy::serve(Socket client, ProxyFault fault) {
  std::string request, ignored;
  if (!read_head(client, request, ignored)) {
    loopback::close(client);
    return;
  }
  if (fault.kind == ProxyFault::RedirectToHttp) {
    const std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(upstream_port_) +
                               request_target(request) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    loopback::send_all(client, answer.data(), answer.size());
    loopback::close_after_sending(client);
    return;
  }
  const Socket upstream = loopback::connect_to(upstream_port_);
  if (upstream == loopback::NO_SOCKET) {
    loopback::close(client);
    return;
  }
  // One response per connection, so the relay ends where nginx closes.
  request = without_field(request, "Connection") + "Connection: close\r\n\r\n";
  std::string head, body_start;
  if (!loopback::send_all(upstream, request.data(), request.size()) || !read_head(upstream, head, body_start)) {
    loopback::close(upstream);
    loopback::close(client);
    return;
  }
  if (fault.kind == ProxyFault::EndlessBody) head = without_field(head, "Content-Length") + "\r\n";
  bool open = loopback::send_all(client, head.data(), head.size());
  std::uint64_t offset = 0;
  std::string chunk = body_start;
  char buffer[16384];
  const auto stall = [&] {
    // Holds the connection without a byte until the client leaves or the proxy stops.
    while (!stopping_) {
      if (loopback::readable_within(client, 20) && loopback::receive(client, buffer, sizeof buffer) <= 0) break;
    }
  };
  bool upstream_done = false;
  while (open) {
    if (chunk.empty()) {
      const long got = loopback::receive(upstream, buffer, sizeof buffer);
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
      open = loopback::send_all(client, chunk.data(), keep);
      body_bytes_sent_ += keep;
      if (open && fault.kind == ProxyFault::Stall) stall();
      open = false;
      break;
    }
    open = loopback::send_all(client, chunk.data(), chunk.size());
    if (open) body_bytes_sent_ += chunk.size();
    offset += chunk.size();
    chunk.clear();
  }
  if (open && upstream_done && fault.kind == ProxyFault::EndlessBody) {
    // Bytes without end, until the client gives up (or 1 GiB, so a broken client cannot hang).
    const std::string filler(16384, 'x');
    for (std::uint64_t sent = 0; sent < (1ull << 30) && !stopping_; sent += filler.size()) {
      if (!loopback::send_all(client, filler.data(), filler.size())) break;
      body_bytes_sent_ += filler.size();
    }
  }
  loopback::close(upstream);
  loopback::close_after_sending(client);
}

}  // namespace brisvane::testing
