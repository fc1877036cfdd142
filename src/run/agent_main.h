// The agent's entry point behind the platform's main: one update attempt, exit code 0.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run/agent_args.h"
#include "run/run_options.h"
#include "run/run_update.h"

namespace brisvane {

// Runs the agent with the arguments after the program name. Always returns 0. The program
// passes no options (the defaults); tests pass short timings.
int agent_main(const std::vector<std::string>& args, const RunOptions& options = {});

// The run an entry point makes: run_update with its options.
using RunFunction = std::function<Result<RunOutcome>(const AgentArgs&)>;

// agent_main with the run given. An exception escaping `run` (or any other step) is logged as
// "[fatal] {what}" and handled as a failed run: a "failed" outcome record with that message,
// then the restart of the app. Always returns 0.
int agent_main_with(const std::vector<std::string>& args, const RunFunction& run);

}  // namespace brisvane
