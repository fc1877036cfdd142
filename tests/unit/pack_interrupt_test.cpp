// brisvane-pack's interrupt flag: which signals raise it instead of ending the tool.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "pack/interrupt.h"

namespace brisvane {
namespace {

TEST(PackInterruptTest, InterruptTerminationAndHangupRaiseTheFlag) {
  // A signal that ended the process here would end the whole test binary, and leave a real
  // build's temporary files behind.
  std::vector<int> signals = {SIGINT, SIGTERM};
#ifdef SIGHUP  // a closed terminal, where the system has one
  signals.push_back(SIGHUP);
#endif
  install_interrupt_handler();
  for (const int signal : signals) {
    SCOPED_TRACE(signal);
    set_interrupt_requested(false);
    std::raise(signal);
    EXPECT_TRUE(interrupt_requested());
  }
  set_interrupt_requested(false);
  for (const int signal : signals) std::signal(signal, SIG_DFL);
}

}  // namespace
}  // namespace brisvane
