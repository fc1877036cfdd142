// Every wait, poll and pause of a run in one place. The program always uses the defaults;
// tests pass short values so that a four-minute wait takes milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisvane {

// The time the waits go by: a monotonic count of milliseconds and a sleep. The program's
// waits use the system's clock; a test may hand them one that moves only when slept on.
class WaitClock {
 public:
  // Milliseconds from an arbitrary origin; never goes back.
  virtual std::uint64_t now_millis() = 0;
  // Lets `millis` pass on this clock.
  virtual void sleep_millis(std::uint64_t millis) = 0;

 protected:
  ~WaitClock() = default;
};

struct AgentTimings {
  using ms = std::chrono::milliseconds;

  // Waiting for the new version's health record.
  ms health_timeout{240000};
  ms health_poll{500};
  // Once the started launcher has exited without a record, the pause before (and between)
  // looks for a program it may have started in the app root; none left ends the wait.
  ms launcher_exit_settle{2000};
  // A file held by another program (a virus scanner, an indexer) is tried again for this long,
  // the pauses between tries doubling from the first up to a second.
  ms held_file_wait{10000};
  ms held_file_first_pause{50};
  // Waiting for the application to exit, and for stopped processes to go.
  ms exit_wait{8000};
  ms process_poll{300};
  ms exit_settle{250};
  ms kill_wait{6000};
  ms reported_app_wait{15000};
  // The sweep of processes still running from the app root.
  int sweep_queries = 20;
  ms sweep_pause{250};
  // The pause after a successful update before the window closes.
  ms final_pause{450};
  // The clock of every wait above; none: the system's monotonic clock (the program's).
  WaitClock* clock = nullptr;
};

// A timing as whole milliseconds for the waits that take a count; a negative one is 0.
inline std::uint64_t timing_millis(AgentTimings::ms duration) {
  return duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
}

// The timings the program runs with.
inline constexpr AgentTimings DEFAULT_TIMINGS{};

}  // namespace brisvane
