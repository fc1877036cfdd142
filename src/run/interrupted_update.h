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
// so that a waiting package can make the app root whole again.
// - a transaction whose new version confirmed its start before the interruption ("finished",
//   the new version in the app root, its health file saying "healthy") is completed: its
//   package goes from the inbox with its companions, the log says "[recovery] the update to
//   {version} was confirmed before the interruption; it is complete", and the record
//   "success".
// Returns true when it recorded the transaction's outcome (undone, or completed), so that the
// record stays the run's last word unless a package is then installed.
Result<bool> recover_interrupted_update(const AgentArgs& args, const AgentTimings& timings);

}  // namespace brisvane
