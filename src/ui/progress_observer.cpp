// The test seam of the progress window.
#include "ui/progress_observer.h"

#include <utility>

namespace brisvane {

namespace {

// The window lives on the run driver's thread only, and so does its observer.
ProgressObserver& current_observer() {
  static ProgressObserver observer;
  return observer;
}

}  // namespace

ScopedProgressObserver::ScopedProgressObserver(ProgressObserver observer) {
  current_observer() = std::move(observer);
}

ScopedProgressObserver::~ScopedProgressObserver() { current_observer() = nullptr; }

bool observe_progress(std::uint8_t percent, std::string_view headline, std::string_view detail) {
  const ProgressObserver& observer = current_observer();
  if (!observer) return false;
  observer(percent, headline, detail);
  return true;
}

}  // namespace brisvane
