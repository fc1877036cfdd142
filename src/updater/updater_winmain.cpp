// Windows entry point of the update agent (GUI subsystem, no console).
#include <windows.h>

#include "platform/program_args.h"
#include "run/agent_main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The arguments are read from the wide command line, not from the parameters here.
  return brisvane::agent_main(brisvane::program_arguments(0, nullptr));
}
