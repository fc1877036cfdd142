// A child program for tests: records its arguments and working folder in the file named by
// BRISVANE_TEST_CHILD_OUTPUT, one "arg=" line per argument and a final "cwd=" line.
#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/program_args.h"

int main(int argc, char** argv) {
  using namespace brisvane;
  auto output = get_env("BRISVANE_TEST_CHILD_OUTPUT");
  if (!output) return 2;
  std::string report;
  for (const std::string& arg : program_arguments(argc, argv)) report += "arg=" + arg + "\n";
  std::error_code error;
  report += "cwd=" + path_to_text(std::filesystem::current_path(error)) + "\n";
  return write_file(path_from_text(*output), report) ? 0 : 1;
}
