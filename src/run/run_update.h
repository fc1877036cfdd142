// The run driver: one update attempt from its first log line to its outcome.
#pragma once

#include "common/result.h"
#include "run/agent_args.h"
#include "run/run_options.h"

namespace brisvane {

enum class RunOutcome {
  Finished,  // installed and confirmed, or handed over to a newer agent
  Skipped,   // another agent owns the update lock
};

// Carries out one update attempt for `args` (with `app_dir` and `inbox` set). Every failure is
// returned as one error after the outcome record has been written where the run could.
Result<RunOutcome> run_update(const AgentArgs& args, const RunOptions& options = {});

}  // namespace brisvane
