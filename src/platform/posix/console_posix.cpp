// Terminal test of standard error on POSIX.
#include <unistd.h>

#include "platform/console.h"

namespace brisvane {

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace brisvane
