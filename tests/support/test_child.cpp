// A child program for tests: records its arguments and working folder in the file named by
// BRISVANE_TEST_CHILD_OUTPUT, one "arg=" line per argument, a "cwd=" line, then one
// "env NAME=value" line per update variable it was given. When BRISVANE_TEST_CHILD_HEALTH is
// set, it then writes that text to the file named by BRISVANE_UPDATE_HEALTH_FILE (after
// BRISVANE_TEST_CHILD_HEALTH_DELAY_MS milliseconds), as a freshly started version would.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/program_args.h"

namespace {

constexpr const char* kUpdateVariables[] = {
    "BRISVANE_UPDATE_TRANSACTION", "BRISVANE_UPDATE_HEALTH_FILE", "BRISVANE_UPDATE_VERSION",
    "BRISVANE_UPDATE_BUILD_ID",    "BRISVANE_UPDATE_CREATED_AT",
};

// Writes the health text through a temporary file, so the reader sees all of it or none.
int write_health(const std::string& text) {
  using namespace brisvane;
  auto target = get_env("BRISVANE_UPDATE_HEALTH_FILE");
  if (!target) return 3;
  if (auto delay = get_env("BRISVANE_TEST_CHILD_HEALTH_DELAY_MS")) {
    sleep_millis(std::stoull(*delay));
  }
  std::filesystem::path path = path_from_text(*target);
  std::filesystem::path temporary = path;
  temporary += ".child-tmp";
  if (!write_file(temporary, text)) return 1;
  return rename_replace(temporary, path) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisvane;
  auto output = get_env("BRISVANE_TEST_CHILD_OUTPUT");
  if (!output) return 2;
  std::string report;
  for (const std::string& arg : program_arguments(argc, argv)) report += "arg=" + arg + "\n";
  std::error_code error;
  report += "cwd=" + path_to_text(std::filesystem::current_path(error)) + "\n";
  for (const char* name : kUpdateVariables) {
    if (auto value = get_env(name)) report += std::string("env ") + name + "=" + *value + "\n";
  }
  if (!write_file(path_from_text(*output), report)) return 1;
  if (auto health = get_env("BRISVANE_TEST_CHILD_HEALTH")) return write_health(*health);
  return 0;
}
