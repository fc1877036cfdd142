// Every wait, poll and pause of a run in one place. The program always uses the defaults;
// tests pass short values so that a four-minute wait takes milliseconds.
#pragma once

#include <chrono>

namespace brisvane {

struct AgentTimings {
  using ms = std::chrono::milliseconds;

  // Waiting for the new version's health record.
  ms health_timeout{240000};
  ms health_poll{500};
  // Moving a new file onto its final name.
  int rename_attempts = 5;
  ms rename_retry{400};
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
};

// The timings the program runs with.
inline constexpr AgentTimings DEFAULT_TIMINGS{};

}  // namespace brisvane
