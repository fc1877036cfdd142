// Undoing a transaction whose agent died before it could finish or roll back.
#pragma once

#include "common/result.h"
#include "common/timings.h"
#include "run/agent_args.h"

namespace brisvane {

// Looks for the journal of an interrupted transaction in the inbox and repairs what it left.
// Nothing is done when there is no journal, when it cannot be read or does not belong to this
// app root (logged), or when another agent holds the update lock (that agent is at work, or
// will repair it). Otherwise, under the lock:
// - a transaction that had not changed the app root ("preparing"), or had left a whole
//   version in it ("finished"), only leaves its workspace, which is removed with the journal;
// - a transaction that may have changed it ("applying") is undone: whatever runs from the app
//   root is stopped, the previous version is restored from the journal's backup with the
//   rollback's own steps, the journal, workspace and health file are removed, and the
//   transaction's record becomes "rolled-back", saying the interrupted update was undone.
// Fails, keeping the journal and the backup, when the restore fails; the transaction's record
// then says "failed". A missing backup is recorded and logged the same way, but the run goes on,
// so that a waiting package can make the app root whole again. Returns true when it undid a transaction, so
// that its "rolled-back" record stays the run's last word unless a package is then installed.
Result<bool> recover_interrupted_update(const AgentArgs& args, const AgentTimings& timings);

}  // namespace brisvane
