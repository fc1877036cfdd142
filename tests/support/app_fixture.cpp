// A real app root in a temporary folder for tests of the agent.
#include "support/app_fixture.h"

#include <cstdlib>
#include <iostream>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "sample_app/sample_app.h"
#include "support/sample_app_layout.h"

namespace brisvane::testing {

// The texts are spliced in without JSON escaping, so `version` and `arch` must hold no quote or
// backslash unless a broken marker is wanted.
std::string AppFixture::marker_json(const std::string& version, const std::string& arch) {
  return "{\n  \"formatVersion\": 1,\n  \"product\": \"brisvane-windows\",\n"
         "  \"channel\": \"stable\",\n  \"arch\": \"" + arch + "\",\n  \"version\": \"" + version +
         "\",\n  \"entryExe\": \"app/entry.exe\",\n"
         "  \"launcherExe\": \"Brisvane Windows.exe\",\n"
         "  \"updaterExe\": \"brisvane-updater.exe\"\n}\n";
}

// The agent's text is the same for every version and equals what the constructor installs, while
// launcher and entry carry the version. With the default filler, the entry of "1.0.0" is 11 + 4000
// = 4011 bytes, and two versions differ only near its start.
void AppFixture::write_release(const std::filesystem::path& folder, const std::string& version,
                               const std::string& entry_filler) {
  write_text(folder / "app-product.json", marker_json(version));
  write_text(folder / "Brisvane Windows.exe", "launcher " + version);
  write_text(folder / "brisvane-updater.exe", "agent");
  write_text(folder / "app" / "entry.exe", "entry " + version + entry_filler);
}

// Members are initialised in the order the header declares them, so `temp_` must stay first there:
// the others take their paths from it.
AppFixture::AppFixture(const std::string& version)
    : temp_folder_(temp_.path()),
      root_(temp_ / "app"),
      state_(temp_ / "state"),
      child_output_("BRISVANE_TEST_CHILD_OUTPUT", path_to_text(temp_ / "child-report.txt")) {
  write_text(root_ / "app-product.json", marker_json(version));
  write_text(root_ / "app" / "entry.exe", "entry");
  write_text(root_ / "brisvane-updater.exe", "agent");
  if (!copy_file_to(test_child_program(), root_ / "Brisvane Windows.exe")) {
    std::cerr << "cannot copy the test child program\n";
    std::abort();
  }
  if (!copy_file_to(sample_plugin_library(), root_ / sample_plugin_name())) {
    std::cerr << "cannot copy the sample app's plugin library\n";
    std::abort();
  }
  write_text(root_ / std::string(SAMPLE_DATA_FILE_NAME), "sample app data\n");
}

// This body runs before any member is destroyed, so the temporary folder still exists while its
// processes are stopped.
AppFixture::~AppFixture() { stop_processes_under(temp_.path()); }

}  // namespace brisvane::testing
