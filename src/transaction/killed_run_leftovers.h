// What agents killed before their own clean-up leave behind, removed by a later run.
#pragma once

#include <cstddef>
#include <filesystem>

namespace brisvane {

// At most this many entries of each folder are looked at, and as many processes probed.
inline constexpr std::size_t MAX_LEFTOVERS_EXAMINED = 64;

// Removes in `workspaces` (this user's private workspaces folder) each workspace
// "{millis}-{pid}" whose journal's copy says "finished" with no rollback (a transaction that
// ended for good, its backup kept while the app held a file of it open), and, for each agent
// that no longer runs (the pid in the name; a pid that runs, this process's included, is left
// alone), each workspace that holds nothing but an empty "extract" folder and temporary journal
// files (a run killed before its journal, which changed nothing), and in
// `inbox` each "{journal}.tmp-{pid}". Logs "[cleanup] removed {path}, the workspace of a
// finished transaction" or "[cleanup] removed {path}, left by the agent {pid} that no longer
// runs" for each. Never fails: what cannot be removed stays.
void remove_killed_run_leftovers(const std::filesystem::path& inbox, const std::filesystem::path& workspaces);

}  // namespace brisvane
