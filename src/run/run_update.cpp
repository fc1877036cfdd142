// The run driver: one update attempt from its first log line to its outcome.
#include "run/run_update.h"

#include "intake/handoff.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "records/agent_log.h"
#include "records/update_result.h"
#include "run/interrupted_update.h"
#include "run/package_selection.h"
#include "run/run_start.h"
#include "run/run_transaction.h"

namespace brisvane {

Result<RunOutcome> run_update(const AgentArgs& args, const RunOptions& options) {
  append_log("[start] update agent launched");
  append_log(format_args_log_line(args));
  const std::string transaction_id = make_transaction_id(wall_clock_millis(), current_pid());

  if (auto inbox = check_app_dir_and_inbox(args); !inbox) {
    write_update_result(transaction_id, UpdateStage::FAILED, inbox.error().message, std::nullopt, std::nullopt,
                        UpdateOutcome{OutcomeReason::APP_ROOT_UNUSABLE, inbox.error().message});
    return std::unexpected(inbox.error());
  }

  remove_stale_handoff_copies(*args.app_dir);
  if (args.handoff_depth > 0) remove_own_handoff_copy(*args.app_dir);

  // An update interrupted by a crash is undone first; its package is then tried again. When
  // no package can be, the recovery's record is the run's outcome.
  ASSIGN_OR_RETURN(const bool recovered, recover_interrupted_update(args, options.timings));

  ASSIGN_OR_RETURN(std::optional<SelectedPackage> selected,
                   select_package(args, transaction_id, /*record_unchosen=*/!recovered));
  if (!selected) return RunOutcome::Skipped;
  return run_transaction(args, transaction_id, *selected, options);
}

}  // namespace brisvane
