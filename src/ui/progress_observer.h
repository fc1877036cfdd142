// A test seam of the progress window: what show_progress is told, without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace brisvane {

using ProgressObserver =
    std::function<void(std::uint8_t percent, std::string_view headline, std::string_view detail)>;

// While alive, every show_progress call goes to `observer` instead of the window, so any
// ProgressWindow value stands for an open window on every platform. For tests only.
class ScopedProgressObserver {
 public:
  explicit ScopedProgressObserver(ProgressObserver observer);
  ~ScopedProgressObserver();
  ScopedProgressObserver(const ScopedProgressObserver&) = delete;
  ScopedProgressObserver& operator=(const ScopedProgressObserver&) = delete;
};

// Called first by show_progress: true when an observer took the call (the window is then
// left alone).
bool observe_progress(std::uint8_t percent, std::string_view headline, std::string_view detail);

}  // namespace brisvane
