// Putting the previous installation back from the backup after a failed update.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "common/timings.h"

namespace brisvane {

// Empties the app root but for the top-level inbox and copies the backup back into it.
// Fails with "rollback backup is missing", changing nothing, when `backup_dir` is not a
// folder, and with the listing error when the app root cannot be listed. Otherwise it goes
// as far as it can: read-only entries are made deletable, a file held by another program is
// tried again for up to `held_file_wait`, an entry that cannot be deleted is passed over, the copy back always runs, and a file that cannot be replaced counts as
// restored when it already holds the backup's bytes. This agent's own running program is
// moved aside to "{name}.brisvane-old-{pid}" rather than deleted. When anything is left
// that differs from the backup, fails with "could not restore the previous app files: "
// followed by "{path}: {error}" for each such path, joined by "; ". Logs
// "[rollback] previous app files restored" after a complete restore only.
Status rollback_app_files(const std::filesystem::path& app_dir, const std::filesystem::path& backup_dir,
                          const AgentTimings& timings = DEFAULT_TIMINGS);

}  // namespace brisvane
