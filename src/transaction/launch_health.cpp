// Starting the freshly installed version and waiting for it to confirm its start.
#include "transaction/launch_health.h"

#include <array>
#include <chrono>
#include <string>
#include <system_error>

#include "base/app_paths.h"
#include "base/relative_path.h"
#include "base/retention.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/wait_clock.h"
#include "records/agent_log.h"
#include "records/health_file.h"
#include "records/update_result.h"
#include "text/unicode.h"
#include "transaction/checkpoint.h"

namespace brisvane {
namespace {

// The health file path as the started application must see it: it runs in the app root, so
// a path relative to the agent's working folder would point elsewhere.
std::filesystem::path absolute_health_path(const std::filesystem::path& health_file) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(health_file, error);
  return error ? health_file : absolute;
}

ProcessSpec launcher_spec(const UpdateManifest& manifest, const std::filesystem::path& app_dir,
                          const std::filesystem::path& health_file, std::string_view transaction_id) {
  ProcessSpec launch;
  launch.program = AppPaths(app_dir).resolve(manifest.launcher_exe);
  launch.args = {std::string(SKIP_UPDATE_ONCE)};
  launch.working_dir = app_dir;
  launch.extra_env = {
      {"BRISVANE_UPDATE_TRANSACTION", std::string(transaction_id)},
      // Exactly as the system names it: a path that is not valid UTF-8 (POSIX) must reach the
      // application unchanged, or it writes its record elsewhere.
      {std::string(HEALTH_FILE_VARIABLE), path_to_environment_value(absolute_health_path(health_file))},
      {std::string(UPDATE_VERSION_VARIABLE), manifest.version},
  };
  if (manifest.build_id) {
    launch.extra_env.emplace_back("BRISVANE_UPDATE_BUILD_ID", std::to_string(*manifest.build_id));
  }
  if (manifest.created_at) {
    launch.extra_env.emplace_back("BRISVANE_UPDATE_CREATED_AT", *manifest.created_at);
  }
  return launch;
}

}  // namespace

Status start_and_confirm(const StageReporter& reporter, const UpdateManifest& manifest,
                         const std::filesystem::path& app_dir,
                         const std::filesystem::path& health_file,
                         std::optional<std::uint32_t>& started_pid, const AgentTimings& timings) {
  reporter.report(UpdateStage::STARTING, STARTING_MESSAGE);

  ASSIGN_OR_RETURN(std::uint32_t pid,
                   start_detached(launcher_spec(manifest, app_dir, health_file,
                                                reporter.transaction_id)));
  started_pid = pid;
  transaction_checkpoint("new version started");

  const std::uint64_t timeout_ms = static_cast<std::uint64_t>(timings.health_timeout.count());
  const std::uint64_t poll_ms = static_cast<std::uint64_t>(timings.health_poll.count());
  const std::uint64_t started = wait_now(timings);
  for (;;) {
    if (wait_now(timings) - started >= timeout_ms) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.health_timeout);
      return make_error("new app did not confirm startup within " +
                        std::to_string(seconds.count()) + " seconds");
    }
    // A missing, half-written or malformed file simply has not been written yet.
    if (auto record = read_health_record(health_file)) {
      if (record->status == "healthy" && record->version == manifest.version) return {};
      if (record->status == "failed") {
        return make_error(record->message.value_or("new app reported startup failure"));
      }
    }
    wait_sleep(timings, poll_ms);
  }
}

void remove_older_health_files(const std::filesystem::path& folder) {
  for (const std::filesystem::path& path : files_beyond_newest(folder, HEALTH_FILE_SUFFIX, HEALTH_FILES_KEPT)) {
    if (delete_file(path)) append_log("[cleanup] removed the health file of an older run " + path_to_text(path));
  }
}

}  // namespace brisvane
