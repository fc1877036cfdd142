// The agent's entry point behind the platform's main: one update attempt, exit code 0.
#include "bin/updater/agent_main.h"

namespace brisvane {

int agent_main(const std::vector<std::string>& args) {
  (void)args;
  return 0;
}

}  // namespace brisvane
