// Choosing the package of a run: marker, inbox scan, validation, quarantine, workspace, sidecar.
#pragma once

#include <string>

#include "bin/updater/agent_args.h"
#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {

struct SelectedPackage {
  ProductMarker marker;
  PackageCandidate candidate;
  TransactionWorkspace workspace;
};

// Reads the app marker, validates every inbox package (quarantining refused ones), chooses
// the greatest, prepares the run's workspace, records "preparing" and checks the sidecar.
// Errors are recorded as "failed" outcome records where the run's rules say so, and returned.
Result<SelectedPackage> select_package(const AgentArgs& args, const std::string& transaction_id);

}  // namespace brisvane
