// Command-line arguments on POSIX: argv as it is.
#include "platform/program_args.h"

namespace brisvane {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace brisvane
