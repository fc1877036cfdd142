// Terminal test of standard error on POSIX.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/console.h"

namespace brisvane {

// Tests whether standard error is a terminal, and passes SIGHUP on to one process-wide handler.
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

std::atomic<void (*)()> hangup_handler{nullptr};

extern "C" void on_sighup(int) {
  if (auto handler = hangup_handler.load()) handler();
}

}  // namespace

void on_console_hangup(void (*handler)()) {
  // Stored before on_sighup is installed, so the first signal already finds it; null makes SIGHUP
  // do nothing.
  hangup_handler.store(handler);
  struct sigaction action = {};
  action.sa_handler = on_sighup;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
}

}  // namespace brisvane
