// Console test of standard error on Windows.
#include <windows.h>

#include "platform/console.h"

namespace brisvane {

// GetConsoleMode succeeds only for a console handle; redirected output (a pipe or a file)
// and a missing handle fail it.
bool stderr_is_terminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace brisvane
