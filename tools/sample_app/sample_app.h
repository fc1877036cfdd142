// The sample application: starts the agent when a package waits, and reports its health
// when the agent starts it as a new version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "records/json_records.h"
#include "transaction/launch_health.h"

namespace brisvane {

inline constexpr std::string_view SAMPLE_APP_LOG_FILE_NAME = "sample-app.log";
// The library the app loads from its own folder, without the system's ending (".dll", ".so").
inline constexpr std::string_view SAMPLE_PLUGIN_STEM = "brisvane-sample-plugin";
// The data file beside the app that it keeps open while it runs.
inline constexpr std::string_view SAMPLE_DATA_FILE_NAME = "sample-app.dat";

// The plugin library's path in `app_root`: SAMPLE_PLUGIN_STEM with shared_library_suffix().
std::filesystem::path sample_plugin_path(const std::filesystem::path& app_root);

// Everything the app takes from its process, gathered so tests can run it in-process.
struct SampleAppContext {
  std::filesystem::path program;  // this executable; its folder is the app root
  std::uint32_t pid = 0;
  std::vector<std::string> args;  // without the program name
  std::optional<std::string> health_file;     // BRISVANE_UPDATE_HEALTH_FILE
  std::optional<std::string> update_version;  // BRISVANE_UPDATE_VERSION
};

// Where the app notes each start: the state root (BRISVANE_STATE_DIR's rules, the folder
// above the agent's own) joined with "sample-app.log".
std::filesystem::path sample_app_log_path();

// Runs the app once and returns its exit code. Whatever the mode, it first loads its plugin
// library and opens its data file (both beside the program) and holds them until it exits; a
// missing or unloadable library ends the start with an error. With "--skip-update-once" and a
// health file it is a new version: it writes the health record its behaviour file asks for
// (through a temporary file moved into place), or nothing (or it crashes, or, as a launcher,
// starts the program its behaviour names as the new version and exits), and a version that could not load
// its library or read its behaviour reports "failed" with the reason. With
// "--skip-update-once" alone it was restarted after a failed update and only runs. Otherwise
// it reads its app-product.json and, when the app root's updata folder holds a package the
// agent would install or an interrupted update's journal, starts the agent. The health
// reports, the check and the agent's start go through the application library, which takes
// the health file, the expected version and the pid from the process itself. Then it keeps running as stay_alive_seconds_for says (a confirmed new version, a
// restarted app and one with no update run on; after starting the agent or a failed start it
// exits). Problems go to `err` with exit code 1 (2 for a bad command line).
int run_sample_app(const SampleAppContext& context, std::ostream& out, std::ostream& err);

}  // namespace brisvane
