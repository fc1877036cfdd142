// Choosing the package of a run: marker, inbox scan, validation, quarantine, workspace, sidecar and signature.
#pragma once

#include <optional>

#include <string>
#include <string_view>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"
#include "run/agent_args.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {

// The start of the record of a run that stopped, before changing anything, for lack of space.
inline constexpr std::string_view NO_SPACE_UNCHANGED = "磁盘空间不足，尚未修改程序文件: ";
// The start of the record of a run that stopped, before changing anything, because its
// workspace could not be made ready: its folders not created, or their volume not measured.
inline constexpr std::string_view WORKSPACE_UNPREPARED_UNCHANGED = "无法准备更新工作目录，尚未修改程序文件: ";

// The chosen package holds the open file it was proved by (PackageCandidate::bytes) until
// the transaction has read what it needs of it.
struct SelectedPackage {
  ProductMarker marker;
  PackageCandidate candidate;
  TransactionWorkspace workspace;
};

// Reads the app marker, validates every inbox package (quarantining refused ones), chooses
// the greatest, prepares the run's workspace, records "preparing", holds the package and
// checks its sidecar and, when the app root trusts publisher keys, its signature
// (hold_package), and for a delta
// package the installed files it starts from (check_delta_base). A package whose signature or
// base fails is quarantined and the next greatest is tried, recording "preparing" again.
// Errors are recorded as "failed" outcome records where the run's rules say so, and returned;
// with `record_unchosen` false, failures before a package is chosen are returned without a
// record (a recovery's record stands). Nothing, having written nothing, when the inbox holds
// no package while another agent holds the update lock: that agent has just installed it.
Result<std::optional<SelectedPackage>> select_package(const AgentArgs& args, const std::string& transaction_id,
                                                      bool record_unchosen = true);

}  // namespace brisvane
