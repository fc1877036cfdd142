// Console test of standard error on Windows.
#include <windows.h>

#include <atomic>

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

namespace brisvane {
namespace {

std::atomic<void (*)()> hangup_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  if (auto handler = hangup_handler.load()) handler();
  // Returning would let the system end the process at once; the program's own exit, once it
  // has cleaned up, ends this thread with it (the system stops waiting after a few seconds).
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void on_console_hangup(void (*handler)()) {
  hangup_handler.store(handler);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace brisvane
