// Wall-clock conversions shared by both platforms.
#include "platform/clock.h"

namespace brisvane {

std::uint64_t epoch_seconds(std::chrono::system_clock::time_point when) {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Times before the epoch truncate towards zero, so -0.5 s lands on 0 as well.
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point when) {
  auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

std::uint64_t wall_clock_seconds() { return epoch_seconds(std::chrono::system_clock::now()); }

std::uint64_t wall_clock_millis() { return epoch_millis(std::chrono::system_clock::now()); }

}  // namespace brisvane
