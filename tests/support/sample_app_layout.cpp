// The sample app as an app root's launcher, and the stop of what runs from an app root.
#include "support/sample_app_layout.h"

#include <cstdlib>
#include <iostream>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process_tree.h"
#include "sample_app/sample_app.h"
#include "support/test_support.h"

namespace brisvane::testing {

std::filesystem::path sample_app_program() { return built_program("sample_app", "brisvane-sample-app"); }

// The build puts the library beside the program.
std::filesystem::path sample_plugin_library() { return sample_plugin_path(sample_app_program().parent_path()); }

std::string sample_plugin_name() { return path_to_text(sample_plugin_library().filename()); }

std::vector<PackageFile> sample_app_files(std::string_view launcher) {
  for (const std::filesystem::path& built : {sample_app_program(), sample_plugin_library()}) {
    if (!is_file(built)) {
      std::cerr << "the sample app is not built: " << path_to_text(built) << " is missing\n";
      std::abort();
    }
  }
  return {{std::string(launcher), read_text(sample_app_program())},
          {sample_plugin_name(), read_text(sample_plugin_library())}};
}

void install_sample_app(const std::filesystem::path& app_root, std::string_view launcher) {
  for (const PackageFile& file : sample_app_files(launcher)) write_text(app_root / file.path, file.content);
  write_text(app_root / std::string(SAMPLE_DATA_FILE_NAME), "sample app data\n");
  if (!set_permissions(app_root / std::string(launcher), 0755)) {
    std::cerr << "cannot make the sample app executable in " << path_to_text(app_root) << "\n";
    std::abort();
  }
}

void stop_processes_under(const std::filesystem::path& folder) {
  auto canonical = canonical_path(folder);
  if (!canonical) return;
  // A killed process takes a moment to go, and one may have been starting another meanwhile.
  const std::uint64_t deadline = monotonic_millis() + 10000;
  for (;;) {
    const std::optional<std::uint32_t> running = count_processes_under(*canonical, {});
    if (!running || *running == 0) return;
    if (monotonic_millis() > deadline) {
      std::cerr << *running << " processes still run from " << path_to_text(*canonical) << "\n";
      return;
    }
    end_processes_under(*canonical, {});
    sleep_millis(10);
  }
}

}  // namespace brisvane::testing
