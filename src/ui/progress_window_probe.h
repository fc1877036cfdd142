// A look at the progress window from outside, as the system sees it, for tests of the real window.
#pragma once

#include <optional>
#include <string>

#include "ui/progress_window.h"

namespace brisvane {

// True where open_progress_window creates a real window (Windows); false where there is no
// interactive desktop to show one on (Linux).
bool progress_window_supported();

struct ProgressWindowFacts {
  std::string class_name;
  std::string caption;
  bool visible = false;
  bool topmost = false;
  bool popup = false;
  int width = 0;  // outer size in pixels
  int height = 0;
};

// What the system reports about `window`; nothing once it has been destroyed.
std::optional<ProgressWindowFacts> describe_progress_window(const ProgressWindow& window);

// Sends the window the close request that Alt+F4 or the task bar would send (WM_CLOSE) and
// returns once it has been handled.
void request_progress_window_close(const ProgressWindow& window);

}  // namespace brisvane
