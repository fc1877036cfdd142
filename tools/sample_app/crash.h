// Ending the sample app as a crash ends a program, for the tests of a new version that dies.
#pragma once

namespace brisvane {

// Ends this process at once the way a crash does: on POSIX by SIGSEGV (no core file is
// written), so its parent sees exit code 139; on Windows with the exit code of an access
// violation, 3221225477 (0xC0000005), without the system's crash reporting, which would wait
// for a user.
[[noreturn]] void crash_now();

}  // namespace brisvane
