// A clock for the agent's waits that moves only when slept on, so a test of a long wait runs
// at once and still sees the wait's full length pass.
#pragma once

#include <cstdint>

#include "common/timings.h"

namespace brisvane::testing {

// now_millis() starts at an arbitrary point and advances by exactly what sleep_millis() is
// given, without sleeping. One test thread at a time.
class SteppingClock final : public WaitClock {
 public:
  std::uint64_t now_millis() override { return now_; }
  void sleep_millis(std::uint64_t millis) override { now_ += millis; }

 private:
  std::uint64_t now_ = 1000000;
};

}  // namespace brisvane::testing
