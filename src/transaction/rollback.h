// Putting the previous installation back from the backup after a failed update.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "common/timings.h"

namespace brisvane {

// Brings the app root back to the backup, the top-level inbox aside, so that it never lacks a
// file that both hold: folder by folder, each file that differs from its backup is copied
// beside its target as "{name}.brisvane-restore-{pid}" and renamed over it in one step, then
// the entries the backup lacks are removed (FIFOs and sockets, which the backup leaves out,
// stay, and so do the files that the record beside the backup names as left in place by the
// update: read_left_in_place), and at the end each folder takes its backup's
// POSIX permission bits (a read-only folder is opened up while it is filled). A file that
// already holds the backup's bytes is left alone.
// Fails with "rollback backup is missing", changing nothing, when `backup_dir` is not a
// folder, and with the listing error when the app root cannot be listed. When the record
// beside the backup cannot be read, the backup's files are put back and nothing is removed
// (the record says what to keep, so without it nothing may go); that is logged and reported.
// Otherwise it goes as far as it can: read-only entries are made deletable, a file held by
// another program is tried again for up to `held_file_wait`, and a path that cannot be
// brought back is passed over. This agent's own running program is moved aside to
// "{name}.brisvane-old-{pid}" rather than replaced. When anything is left that differs from
// the backup, fails with "could not restore the previous app files: " followed by
// "{path}: {error}" for each of the first MAX_UNRESTORED_NAMED such paths, joined by "; ",
// and, when there are more, "; and {n} more" ({n} with a comma between thousands, e.g.
// "1,234"). Logs "[rollback] previous app files restored" after a complete restore only.
struct RestoreReport {
  // Set when the record of the files left in place could not be read: its error. Nothing that
  // the update added was removed then.
  std::optional<Error> nothing_removed;
};
inline constexpr std::size_t MAX_UNRESTORED_NAMED = 5;
Result<RestoreReport> restore_backup(const std::filesystem::path& app_dir, const std::filesystem::path& backup_dir,
                                     const AgentTimings& timings = DEFAULT_TIMINGS);

// restore_backup, for a caller that needs no report.
Status rollback_app_files(const std::filesystem::path& app_dir, const std::filesystem::path& backup_dir,
                          const AgentTimings& timings = DEFAULT_TIMINGS);

}  // namespace brisvane
