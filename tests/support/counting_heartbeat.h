// A heartbeat for tests that counts its beats and notes the thread that beat last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"
#include "platform/heartbeat.h"

namespace brisvane::testing {

inline std::atomic<int> beats{0};
inline std::atomic<std::thread::id> beating_thread;

inline void count_beat() {
  beating_thread = std::this_thread::get_id();
  beats += 1;
}

// Sets the counting heartbeat for one test and removes it however the test ends.
class CountingHeartbeat {
 public:
  CountingHeartbeat() {
    beats = 0;
    beating_thread = std::thread::id();
    set_heartbeat(&count_beat);
  }
  ~CountingHeartbeat() { set_heartbeat(nullptr); }
  CountingHeartbeat(const CountingHeartbeat&) = delete;
  CountingHeartbeat& operator=(const CountingHeartbeat&) = delete;
};

// Blocks until the heartbeat has been called `count` times or `limit` has passed, as a call
// that never returns to its caller would (a join, a flush); true when the beats came.
inline bool wait_for_beats(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const std::uint64_t end = monotonic_millis() + static_cast<std::uint64_t>(limit.count());
  while (beats.load() < count) {
    if (monotonic_millis() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brisvane::testing
