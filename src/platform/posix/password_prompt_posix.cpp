// Reading a password from the terminal on POSIX: termios with echo off.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/password_prompt.h"
#include "platform/system_error.h"

namespace brisvane {
namespace {

// While the password is read, a signal the program handles (its Ctrl+C flag) must end the
// wait: with SA_RESTART the read would resume and the user could not get out. The handlers
// themselves stay; only the restart is dropped, and restored afterwards.
class InterruptibleReads {
 public:
  InterruptibleReads() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      struct sigaction action {};
      if (::sigaction(SIGNALS[i], nullptr, &action) != 0) continue;
      if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
      saved_[i] = action;
      changed_[i] = true;
      action.sa_flags &= ~SA_RESTART;
      ::sigaction(SIGNALS[i], &action, nullptr);
    }
  }
  ~InterruptibleReads() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      if (changed_[i]) ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    }
  }
  InterruptibleReads(const InterruptibleReads&) = delete;
  InterruptibleReads& operator=(const InterruptibleReads&) = delete;

 private:
  static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
  std::array<bool, 3> changed_{};
};

void write_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a prompt that cannot be shown does not stop the read
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Reads up to the line feed, keeping at most one byte more than a password may have.
Result<std::string> read_line() {
  std::string line;
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) return make_error("interrupted");
    if (got < 0) return std::unexpected(last_system_error());
    if (got == 0 || byte == '\n') break;
    if (line.size() > MAX_PASSWORD_BYTES) continue;  // drained, refused below
    line.push_back(byte);
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.size() > MAX_PASSWORD_BYTES) {
    return make_error("the password is longer than " + std::to_string(MAX_PASSWORD_BYTES) + " bytes");
  }
  return line;
}

}  // namespace

Result<std::string> read_password(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) {
    return std::unexpected(Error{"standard input is not a terminal", ErrorKind::NotFound});
  }
  struct termios shown {};
  if (::tcgetattr(STDIN_FILENO, &shown) != 0) return std::unexpected(last_system_error());
  struct termios hidden = shown;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  write_text(prompt);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) return std::unexpected(last_system_error());
  Result<std::string> line = [] {
    const InterruptibleReads interruptible;
    return read_line();
  }();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &shown);
  // The line feed typed was not shown either: end the prompt's line for the next output.
  write_text("\n");
  return line;
}

}  // namespace brisvane
