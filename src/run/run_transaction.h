// The last phase of a run: the handoff decision, then the file transaction under the lock.
#pragma once

#include <string>

#include "common/result.h"
#include "run/agent_args.h"
#include "run/package_selection.h"
#include "run/run_options.h"
#include "run/run_update.h"

namespace brisvane {

// Hands the chosen package to its own agent when it asks for a newer one; otherwise takes the
// update lock, shows the window, stops the application, extracts, backs up, applies, starts
// and confirms the new version, and completes or rolls back. Writes every outcome record of
// this phase. Returns Skipped when another agent holds the lock (or installed meanwhile), and
// the error that ended the run otherwise; the lock is released on every way out. The package
// is read only through the file `selected` holds, which is let go once the package has been
// extracted (or its agent copied out).
Result<RunOutcome> run_transaction(const AgentArgs& args, const std::string& transaction_id,
                                   SelectedPackage& selected, const RunOptions& options);

}  // namespace brisvane
