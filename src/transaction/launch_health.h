// Starting the freshly installed version and waiting for it to confirm its start through the
// health file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/timings.h"
#include "records/json_records.h"
#include "transaction/transaction_workspace.h"
#include "ui/stage_report.h"

namespace brisvane {

// The one argument the agent starts the application with, after an update and after a failed
// run: the application must not look for updates on that start.
inline constexpr std::string_view SKIP_UPDATE_ONCE = "--skip-update-once";

// The variables that tell a new version where to confirm its start and which version the
// agent expects it to report.
inline constexpr std::string_view HEALTH_FILE_VARIABLE = "BRISVANE_UPDATE_HEALTH_FILE";
inline constexpr std::string_view UPDATE_VERSION_VARIABLE = "BRISVANE_UPDATE_VERSION";

// The start message of the "starting" stage.
inline constexpr std::string_view STARTING_MESSAGE = "正在启动新版本并等待确认";

// How many health files of failed runs stay for a look into why they failed.
inline constexpr std::size_t HEALTH_FILES_KEPT = 5;

// Keeps the HEALTH_FILES_KEPT newest health files in `folder` and removes the others, logging
// "[cleanup] removed the health file of an older run {path}" for each. Never fails.
void remove_older_health_files(const std::filesystem::path& folder);

// Reports the "starting" stage, starts the app root's launcher (the manifest's launcherExe)
// with "--skip-update-once", working in the app root, with the BRISVANE_UPDATE_* variables
// (the health file's path made absolute), then reads the health file every `health_poll`
// until it holds "healthy" with the manifest's version (success) or "failed" (fails with its
// message, or "new app reported startup failure"), or `health_timeout` has passed (fails with
// "new app did not confirm startup within {seconds} seconds"). Unreadable or unparsable
// health files count as not yet written. Once the launcher has exited without such a record,
// it looks every `launcher_exit_settle` (the first time that long after the exit) for any
// process still running from the app root, which a launcher may have started; when none is
// left and the health file still decides nothing, fails with "the new version exited before
// confirming its start (exit code {n})", the launcher's exit code (WatchedProcess::exit_code).
// Fails with "cannot start the new version {program}: {error}" when the launcher cannot be
// started (check_working_folder's error included). `started_pid` receives the launcher's process id as soon as it has
// started (also when the wait then fails), so the caller can stop it before a rollback.
Status start_and_confirm(const StageReporter& reporter, const UpdateManifest& manifest,
                         const std::filesystem::path& app_dir,
                         const std::filesystem::path& health_file,
                         std::optional<std::uint32_t>& started_pid,
                         const AgentTimings& timings = DEFAULT_TIMINGS);

}  // namespace brisvane
