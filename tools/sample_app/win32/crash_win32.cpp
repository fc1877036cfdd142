// A crash of the sample app on Windows: the exit code of an access violation.
#include <windows.h>

#include "sample_app/crash.h"

namespace brisvane {

void crash_now() {
  // A real fault would bring up the system's crash reporting (a debugger under Wine), which
  // waits for a user; the parent sees the same exit code either way.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
  ExitProcess(static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
}

}  // namespace brisvane
