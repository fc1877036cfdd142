// The agent's entry point behind the platform's main: one update attempt, exit code 0.
#include "run/agent_main.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <optional>

#include "base/app_paths.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "records/agent_log.h"
#include "records/update_result.h"
#include "run/agent_args.h"
#include "run/restart_app.h"
#include "run/run_start.h"
#include "transaction/backup.h"

namespace brisvane {
namespace {

// What the exception being handled says about itself.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An exception that escaped the run (the standard library's, such as std::bad_alloc, since
// the run's own failures are values) becomes the run's error, with the failed record the run
// could not write. The memory of whatever threw has been released by now.
std::unexpected<Error> escaped_exception_as_error() {
  const std::string what = current_exception_text();
  try {
    write_update_result(make_transaction_id(wall_clock_millis(), current_pid()), UpdateStage::FAILED, what,
                        std::nullopt, std::nullopt, UpdateOutcome{OutcomeReason::INTERNAL_ERROR, what});
  } catch (...) {
  }
  return make_error(what);
}

// `path` joined to the current folder when it is relative; unchanged when that fails.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

}  // namespace

int agent_main(const std::vector<std::string>& raw_args, const RunOptions& options) {
  return agent_main_with(raw_args, [&options](const AgentArgs& args) { return run_update(args, options); });
}

int agent_main_with(const std::vector<std::string>& raw_args, const RunFunction& run) {
  std::optional<AgentArgs> args;
  Result<RunOutcome> outcome = RunOutcome::Finished;
  // Nothing may end the agent without a "[fatal]" line and, once the app root is known, a
  // restart of the app.
  try {
    args = parse_agent_args(raw_args);
    if (!args->app_dir) {
      append_log("[fatal] missing --app-dir");
      return 0;
    }
    if (!args->inbox) args->inbox = *args->app_dir / std::string(UPDATE_INBOX_NAME);
    // Everything after this (the starts of the application and of a newer agent, which work in
    // the app root, the health file, the journal) needs the folders as they are from anywhere.
    args->app_dir = absolute_path(*args->app_dir);
    args->inbox = absolute_path(*args->inbox);
    outcome = run(*args);
  } catch (...) {
    outcome = escaped_exception_as_error();
  }
  try {
    if (!outcome) {
      append_log("[fatal] " + outcome.error().message);
      if (args && args->app_dir) restart_app_after_failure(*args);
    } else if (*outcome == RunOutcome::Skipped) {
      append_log("[skip] another update agent already owns this update");
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace brisvane
