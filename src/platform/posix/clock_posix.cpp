// Clocks and sleeping on POSIX.
#include <time.h>

#include <thread>

#include "platform/clock.h"

namespace brisvane {

// Reads the monotonic clock in whole milliseconds, rounding down (1 s and 999999 ns give 1000),
// and puts the calling thread to sleep.
std::uint64_t monotonic_millis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void sleep_millis(std::uint64_t millis) {
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

}  // namespace brisvane
