// The clock of a run's waits: the one the timings carry, else the system's.
#pragma once

#include <cstdint>

#include "common/timings.h"

namespace brisvane {

// Now on the waits' clock: `timings.clock` when set, else monotonic_millis().
std::uint64_t wait_now(const AgentTimings& timings);

// Lets `millis` pass on the waits' clock: `timings.clock` when set, else
// sleep_with_heartbeat(), so an open progress window keeps answering meanwhile.
void wait_sleep(const AgentTimings& timings, std::uint64_t millis);

}  // namespace brisvane
