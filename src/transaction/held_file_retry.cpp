// Trying a file operation again, with growing pauses, while another program holds the file.
#include "transaction/held_file_retry.h"

#include <algorithm>
#include <cstdint>

#include "platform/path_text.h"
#include "platform/wait_clock.h"
#include "records/agent_log.h"

namespace brisvane {

namespace {

// Caps the doubling in retry_while_held, so even late in a long wait a released file is tried
// again after about a second.
constexpr std::uint64_t LONGEST_PAUSE_MS = 1000;

}  // namespace

bool is_held_file_error(const Error& error) {
  return error.kind == ErrorKind::SharingViolation || error.kind == ErrorKind::AccessDenied;
}

Status retry_while_held(const std::filesystem::path& path, const std::function<Status()>& step,
                        const AgentTimings& timings) {
  const std::uint64_t limit = timing_millis(timings.held_file_wait);
  const std::uint64_t started = wait_now(timings);
  // At least 1, since doubling zero stays zero and the loop would spin without pausing.
  std::uint64_t pause = std::max<std::uint64_t>(1, timing_millis(timings.held_file_first_pause));
  for (bool first = true;; first = false) {
    Status done = step();
    if (done || !is_held_file_error(done.error())) return done;
    const std::uint64_t elapsed = wait_now(timings) - started;
    // Checked after the step, so it runs once even with a limit of 0; it also keeps `limit -
    // elapsed` below from wrapping.
    if (elapsed >= limit) return done;
    if (first) append_log("[retry] " + path_to_text(path) + ": " + done.error().message + "; trying again");
    // Cut to the time left, so a last try falls at the limit: with instant steps, first pause 100
    // and limit 1000, the pauses are 100, 200, 400, 300.
    wait_sleep(timings, std::min(pause, limit - elapsed));
    pause = std::min(pause * 2, LONGEST_PAUSE_MS);
  }
}

}  // namespace brisvane
