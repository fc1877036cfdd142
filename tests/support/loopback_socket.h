// The few TCP calls on 127.0.0.1 that the fault proxy and the nginx start need, over POSIX
// sockets (web_server_posix.cpp) or Winsock (web_server_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisvane::testing::loopback {

// A socket descriptor or Winsock SOCKET; NO_SOCKET when there is none.
using Socket = std::intptr_t;
constexpr Socket NO_SOCKET = -1;

// A listening socket on a free port of 127.0.0.1, which `port` receives.
Socket listen_any_port(int& port);
// The next client of `listener` when one comes within `wait_ms`.
Socket accept_within(Socket listener, int wait_ms);
Socket connect_to(int port);
bool send_all(Socket socket, const char* data, std::size_t size);
// What came (at most `size` bytes); zero or less when the peer closed or the socket failed.
long receive(Socket socket, char* buffer, std::size_t size);
// Whether a receive would not block (bytes, or the peer's close) within `wait_ms`.
bool readable_within(Socket socket, int wait_ms);
// Ends what this side sends, then lets the socket go.
void close_after_sending(Socket socket);
void close(Socket socket);

}  // namespace brisvane::testing::loopback
