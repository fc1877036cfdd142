// A user's interrupt (Ctrl+C) as a flag that long work polls, so it can clean up and stop.
#include "pack/interrupt.h"

#include <atomic>
#include <csignal>

#include "platform/console.h"

namespace brisvane {

namespace {

// Lock-free, so the signal handler may store to it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { interrupted.store(true); }
void on_hangup() { interrupted.store(true); }

}  // namespace

void install_interrupt_handler() {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  // A closed terminal or console must not leave temporary files behind either.
  on_console_hangup(on_hangup);
}

bool interrupt_requested() { return interrupted.load(); }

void set_interrupt_requested(bool requested) { interrupted.store(requested); }

}  // namespace brisvane
