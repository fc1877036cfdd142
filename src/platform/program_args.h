// The command-line arguments of this process as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace brisvane {

// Arguments after the program name. POSIX takes argv as it is; Windows reads the wide command
// line (argc/argv are ignored there) and converts it, unpaired surrogates becoming U+FFFD.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace brisvane
