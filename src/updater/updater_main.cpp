// POSIX entry point of the update agent.
#include "platform/program_args.h"
#include "run/agent_main.h"

int main(int argc, char** argv) {
  return brisvane::agent_main(brisvane::program_arguments(argc, argv));
}
