// Starting the freshly installed version and waiting for it to confirm its start.
#include "transaction/launch_health.h"

#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "base/app_paths.h"
#include "base/relative_path.h"
#include "base/retention.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/wait_clock.h"
#include "process/app_sweep.h"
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

// What the health file decides now: success for "healthy" with the manifest's version, the
// failure of a "failed" record; nothing while it decides nothing. A missing, half-written or
// malformed file simply has not been written yet.
std::optional<Status> health_decision(const std::filesystem::path& health_file, const UpdateManifest& manifest) {
  Result<HealthRecord> record = read_health_record(health_file);
  if (!record) return std::nullopt;
  if (record->status == "healthy" && record->version == manifest.version) return Status{};
  if (record->status == "failed") {
    return Status(std::unexpected(
        Error{record->message.value_or("new app reported startup failure"), ErrorKind::StartRefused}));
  }
  return std::nullopt;
}

}  // namespace

Status start_and_confirm(const StageReporter& reporter, const UpdateManifest& manifest,
                         const std::filesystem::path& app_dir,
                         const std::filesystem::path& health_file,
                         std::optional<std::uint32_t>& started_pid, const AgentTimings& timings) {
  reporter.report(UpdateStage::STARTING, STARTING_MESSAGE);

  const ProcessSpec launch = launcher_spec(manifest, app_dir, health_file, reporter.transaction_id);
  Result<WatchedProcess> started_launcher = start_watched(launch);
  if (!started_launcher) {
    return prefix_error("cannot start the new version " + path_to_text(launch.program) + ": ",
                        started_launcher.error());
  }
  const WatchedProcess launcher = std::move(*started_launcher);
  started_pid = launcher.pid();
  transaction_checkpoint("new version started");

  const std::uint64_t timeout_ms = timing_millis(timings.health_timeout);
  const std::uint64_t poll_ms = timing_millis(timings.health_poll);
  const std::uint64_t settle_ms = timing_millis(timings.launcher_exit_settle);
  const std::uint64_t started = wait_now(timings);
  // Once the launcher has exited: its code, and when to look next for a program it started.
  std::optional<std::uint32_t> exit_code;
  std::uint64_t next_look = 0;
  for (;;) {
    if (wait_now(timings) - started >= timeout_ms) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.health_timeout);
      return std::unexpected(Error{
          "new app did not confirm startup within " + std::to_string(seconds.count()) + " seconds",
          ErrorKind::StartTimedOut});
    }
    if (std::optional<Status> decided = health_decision(health_file, manifest)) return *decided;
    // A launcher may start the real program and exit: only when nothing runs from the app
    // root any more has the new version ended without a word.
    if (!exit_code) {
      exit_code = launcher.exit_code();
      next_look = wait_now(timings) + settle_ms;
    } else if (wait_now(timings) >= next_look) {
      if (count_processes_in_app_root(app_dir) == std::optional<std::uint32_t>(0)) {
        // A record written just before the last process ended still counts.
        if (std::optional<Status> decided = health_decision(health_file, manifest)) return *decided;
        return std::unexpected(Error{
            "the new version exited before confirming its start (exit code " + std::to_string(*exit_code) + ")",
            ErrorKind::StartExited});
      }
      next_look = wait_now(timings) + settle_ms;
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
