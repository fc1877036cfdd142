// Whether the standard streams reach an interactive terminal (for live progress bars).
#pragma once

namespace brisvane {

// True when standard error is a terminal or console the user watches; false for pipes, files
// and when it is closed. Never fails.
bool stderr_is_terminal();

}  // namespace brisvane
