// What a run may be given besides its command line: the timings and the agent revision.
#pragma once

#include <cstdint>

#include "common/agent_revision.h"
#include "common/timings.h"

namespace brisvane {

struct RunOptions {
  AgentTimings timings = DEFAULT_TIMINGS;
  // The program always runs with AGENT_UPDATER_VERSION; a test build of a newer agent passes
  // its own revision.
  std::uint32_t updater_version = AGENT_UPDATER_VERSION;
};

}  // namespace brisvane
