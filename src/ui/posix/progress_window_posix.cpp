// Linux has no progress window: the run reports through its records alone.
#include "ui/progress_observer.h"
#include "ui/progress_window.h"
#include "ui/progress_window_probe.h"

namespace brisvane {

// Stands in for the progress window with stubs: opening one yields nullopt, and the calls that
// take a window do nothing with it, except that show_progress still hands its values to the
// progress observer.
ProgressState progress_state() { return ProgressState{}; }

std::optional<ProgressWindow> open_progress_window() { return std::nullopt; }

// The window is ignored and the observer's result is discarded, so a caller learns nothing of it.
void show_progress(const ProgressWindow&, std::uint8_t percent, std::string_view headline,
                   std::string_view detail) {
  (void)observe_progress(percent, headline, detail);
}

void pump_progress_window() {}

void close_progress_window(const std::optional<ProgressWindow>&) {}

bool progress_window_supported() { return false; }

std::optional<ProgressWindowFacts> describe_progress_window(const ProgressWindow&) { return std::nullopt; }

void request_progress_window_close(const ProgressWindow&) {}

}  // namespace brisvane
