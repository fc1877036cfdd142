// Wall clock (for records and names), monotonic clock (for waits) and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisvane {

// Whole seconds / milliseconds since the Unix epoch of `when`; 0 for earlier times.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point when);
std::uint64_t epoch_millis(std::chrono::system_clock::time_point when);

// The same for the current wall-clock time.
std::uint64_t wall_clock_seconds();
std::uint64_t wall_clock_millis();

// Monotonic time in milliseconds from an arbitrary origin.
std::uint64_t monotonic_millis();

void sleep_millis(std::uint64_t millis);

}  // namespace brisvane
