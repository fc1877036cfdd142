// A crash of the sample app on POSIX: SIGSEGV with its default action.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sample_app/crash.h"

namespace brisvane {

void crash_now() {
  // A core file would only litter the test's folder (or wait for a crash reporter).
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  ::_exit(139);  // not reached: the signal ends the process
}

}  // namespace brisvane
