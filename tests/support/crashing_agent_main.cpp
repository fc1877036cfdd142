// The agent with the tests' short waits that stops dead, as a crash or a kill would, at a
// chosen checkpoint of its transaction.
//
// Usage: brisvane_test_crashing_agent N REPORT [agent arguments...]
//   Runs the agent; on reaching its N-th checkpoint it writes the checkpoint's name to REPORT
//   and ends the process at once with exit code 86, running no clean-up of its own. When the
//   run ends before that, it exits with 0 as the agent does.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/program_args.h"
#include "run/agent_main.h"
#include "support/short_options.h"
#include "transaction/checkpoint.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = brisvane::program_arguments(argc, argv);
  if (args.size() < 2) return 2;
  const long crash_at = std::strtol(args[0].c_str(), nullptr, 10);
  const std::filesystem::path report = brisvane::path_from_text(args[1]);
  args.erase(args.begin(), args.begin() + 2);
  long reached = 0;
  brisvane::set_checkpoint_observer([&](std::string_view name) {
    if (++reached != crash_at) return;
    (void)brisvane::write_file(report, name);
    std::_Exit(86);
  });
  return brisvane::agent_main(args, brisvane::testing::short_options());
}
