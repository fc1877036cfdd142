// The agent's entry point behind the platform's main: one update attempt, exit code 0.
#include "bin/updater/agent_main.h"

#include "bin/updater/agent_args.h"
#include "bin/updater/restart_app.h"
#include "bin/updater/run_update.h"
#include "records/agent_log.h"

namespace brisvane {

// Parses the arguments, runs one update and turns its result into log lines; failures show in the
// log, not in the exit code.
int agent_main(const std::vector<std::string>& raw_args) {
  AgentArgs args = parse_agent_args(raw_args);
  if (!args.app_dir) {
    append_log("[fatal] missing --app-dir");
    return 0;
  }
  // Must follow the check above, since the default inbox is built from the app folder.
  if (!args.inbox) args.inbox = *args.app_dir / std::string(INBOX_FOLDER_NAME);

  Result<RunOutcome> outcome = run_update(args);
  if (!outcome) {
    append_log("[fatal] " + outcome.error().message);
    // Only a failed run restarts the application here; a skipped one just logs.
    restart_app_after_failure(args);
  } else if (*outcome == RunOutcome::Skipped) {
    append_log("[skip] another update agent already owns this update");
  }
  return 0;
}

}  // namespace brisvane
