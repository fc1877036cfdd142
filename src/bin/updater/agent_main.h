// The agent's entry point behind the platform's main: one update attempt, exit code 0.
#pragma once

#include <string>
#include <vector>

namespace brisvane {

// Runs the agent with the arguments after the program name. Always returns 0.
int agent_main(const std::vector<std::string>& args);

}  // namespace brisvane
