// The agent's run options with the short waits the tests use.
#pragma once

#include <chrono>

#include "run/run_options.h"

namespace brisvane::testing {

// Timings short enough for tests; the health wait still leaves a started app time to report
// (the sample app reports within milliseconds).
inline RunOptions short_options() {
  RunOptions options;
  options.timings.health_timeout = std::chrono::milliseconds(1500);
  options.timings.health_poll = std::chrono::milliseconds(20);
  options.timings.launcher_exit_settle = std::chrono::milliseconds(50);
  options.timings.held_file_wait = std::chrono::milliseconds(200);
  options.timings.held_file_first_pause = std::chrono::milliseconds(1);
  options.timings.exit_wait = std::chrono::milliseconds(600);
  options.timings.process_poll = std::chrono::milliseconds(20);
  options.timings.exit_settle = std::chrono::milliseconds(1);
  options.timings.kill_wait = std::chrono::milliseconds(600);
  options.timings.reported_app_wait = std::chrono::milliseconds(600);
  options.timings.sweep_pause = std::chrono::milliseconds(1);
  options.timings.final_pause = std::chrono::milliseconds(1);
  return options;
}

}  // namespace brisvane::testing
