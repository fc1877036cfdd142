// A newer revision of the agent for handoff tests: the same program, installing packages that
// ask for revision 5, so the program under test hands such packages over to it.
#include "platform/program_args.h"
#include "run/agent_main.h"

int main(int argc, char** argv) {
  brisvane::RunOptions options;
  options.updater_version = 5;
  return brisvane::agent_main(brisvane::program_arguments(argc, argv), options);
}
