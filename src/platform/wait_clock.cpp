// The clock of a run's waits, shared by both platforms.
#include "platform/wait_clock.h"

#include "platform/clock.h"
#include "platform/heartbeat.h"

namespace brisvane {

std::uint64_t wait_now(const AgentTimings& timings) {
  return timings.clock ? timings.clock->now_millis() : monotonic_millis();
}

void wait_sleep(const AgentTimings& timings, std::uint64_t millis) {
  if (timings.clock) {
    timings.clock->sleep_millis(millis);
  } else {
    sleep_with_heartbeat(millis);
  }
}

}  // namespace brisvane
