// Putting the previous installation back from the backup after a failed update.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/timings.h"

namespace brisvane {

// Brings the app root back to what the backup (take_backup, then apply_update's moves) holds
// of it, the top-level inbox aside, by renames alone, so that it needs no free space: folder by
// folder, each file of the backup is renamed back over its place (a file that is the backup's
// file under a second name, kept in place, stays). Then, with the record beside the backup
// (read_backup_record), every entry of the app root the record does not hold is removed
// (FIFOs and sockets, which the backup leaves out, stay), the folders it holds are made again
// where missing, each takes its recorded POSIX permission bits (a read-only folder is opened up
// while it is changed), and each kept file is checked against its recorded size and last-write
// time, or its known digest: one that the new version rewrote in place (under both of its names
// at once) cannot be brought back; it is logged ("[rollback] {path} was changed in place since
// the backup; its previous content cannot be restored") and reported in `changed_in_place`, and
// the restore still counts as complete, since running it again could not do more.
// Fails with "rollback backup is missing", changing nothing, when `backup_dir` is not a
// folder, and with the listing error when the app root cannot be listed. When the record
// cannot be read, the backup's files are put back and nothing is removed or checked; that is
// logged and reported. Otherwise it goes as far as it can: read-only entries are made
// deletable, a file held by another program is tried again for up to `held_file_wait`, and a
// path that cannot be brought back is passed over. This agent's own running program is moved
// aside to "{name}.brisvane-old-{pid}" rather than replaced. When anything is left that
// differs from the previous version, fails with "could not restore the previous app files: "
// followed by "{path}: {error}" for each of the first MAX_UNRESTORED_NAMED such paths, joined
// by "; ", and, when there are more, "; and {n} more" ({n} with a comma between thousands,
// e.g. "1,234"). Logs "[rollback] previous app files restored" after a complete restore only.
// Run again after an interruption, it goes on from where the first run stopped.
struct RestoreReport {
  // Set when the backup's record could not be read: its error. Nothing that the update added
  // was removed then.
  std::optional<Error> nothing_removed;
  // The kept files the new version rewrote in place, in the record's order.
  std::vector<std::filesystem::path> changed_in_place;
};

// What a rollback's record adds for the files it could not restore exactly: nothing, or
// "; the new version changed in place, and the restore could not undo: {path}; ..." with the
// first MAX_UNRESTORED_NAMED paths and "; and {n} more".
std::string not_restored_exactly(const RestoreReport& report);
inline constexpr std::size_t MAX_UNRESTORED_NAMED = 5;
Result<RestoreReport> restore_backup(const std::filesystem::path& app_dir, const std::filesystem::path& backup_dir,
                                     const AgentTimings& timings = DEFAULT_TIMINGS);

// restore_backup, for a caller that needs no report.
Status rollback_app_files(const std::filesystem::path& app_dir, const std::filesystem::path& backup_dir,
                          const AgentTimings& timings = DEFAULT_TIMINGS);

}  // namespace brisvane
