// POSIX entry point of the update agent.
#include "bin/updater/agent_main.h"
#include "platform/program_args.h"

int main(int argc, char** argv) {
  return brisvane::agent_main(brisvane::program_arguments(argc, argv));
}
