// Whether the standard streams reach an interactive terminal (for live progress bars).
#pragma once

namespace brisvane {

// True when standard error is a terminal or console the user watches; false for pipes, files
// and when it is closed. Never fails.
bool stderr_is_terminal();

// Calls `handler` when the program's terminal or console goes away: SIGHUP on POSIX; on
// Windows the console window being closed, the user logging off or the system shutting down,
// after which the system allows a few seconds for clean-up before it ends the process, so
// the program should then clean up and exit promptly. `handler` runs in a signal handler or a
// system thread: it may only store to a lock-free atomic. Never fails.
void on_console_hangup(void (*handler)());

}  // namespace brisvane
