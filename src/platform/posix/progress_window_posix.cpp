// Linux has no progress window: the run reports through its records alone.
#include "ui/progress_window.h"

namespace brisvane {

std::optional<ProgressWindow> open_progress_window() { return std::nullopt; }

void show_progress(const ProgressWindow&, std::uint8_t, std::string_view, std::string_view) {}

void close_progress_window(const std::optional<ProgressWindow>&) {}

}  // namespace brisvane
