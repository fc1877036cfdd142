// The folders and files of one run: its workspace in the inbox, its health file in StateDir.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "platform/held_folder.h"

namespace brisvane {

// The folder of the inbox that holds this user's transactions: user_folder_name of this name
// (".update-agent.work" on Windows, ".update-agent.work-{uid}" on POSIX). It lies on the app
// root's volume, so that staged files are installed, and replaced files moved aside, by
// renames alone.
inline constexpr std::string_view TRANSACTIONS_FOLDER_NAME = ".update-agent.work";

// A run's health file is "{transaction_id}.health.json" in the state folder's "transactions".
inline constexpr std::string_view HEALTH_FILE_SUFFIX = ".health.json";

struct TransactionWorkspace {
  // Where the work is done: {transactions folder, as held}/{transaction_id}, and in it
  // "extract" (the staged files) and "backup" (what the update moved aside or keeps a second
  // name of). Reached through the held folder, so that nobody who may write the inbox can
  // swap the folder under the agent.
  std::filesystem::path root;
  std::filesystem::path extract_dir;
  std::filesystem::path backup_dir;
  // The same folders by name ({inbox}/{transactions folder}/{id}), as the journal records them
  // for the next agent, and as messages name them.
  std::filesystem::path named_root;
  std::filesystem::path named_backup_dir;
  std::filesystem::path health_file;  // StateDir/transactions/{transaction_id}.health.json
  // The transactions folder, held open for the whole run.
  std::shared_ptr<const HeldFolder> held;
};

// This user's transactions folder in the inbox `inbox`.
std::filesystem::path workspaces_folder_in(const std::filesystem::path& inbox);

// The workspace paths of transaction `transaction_id` by name, reached through `held` (the
// transactions folder held open) when given; nothing is created.
TransactionWorkspace make_workspace(const std::filesystem::path& inbox, const std::filesystem::path& state_dir,
                                    std::string_view transaction_id,
                                    std::shared_ptr<const HeldFolder> held = nullptr);

// Opens this user's transactions folder of `inbox` and holds it, refusing one that is not this
// user's own private folder (check_private_folder). Creates nothing.
Result<std::shared_ptr<const HeldFolder>> hold_workspaces_folder(const std::filesystem::path& inbox);

// Creates the run's workspace for an update of `app_root` whose inbox is `inbox`: the private
// transactions folder (created when missing; open_private_folder) held open, `root` anew and
// only by this run (an earlier folder of the same id goes first), `extract_dir`, and the health
// file's folder, deleting an old health file. `backup_dir` is not created. An inbox that files
// cannot be renamed from into the app root (another volume, a mount point) is refused with
// "the inbox {inbox} is not on the volume of the app root {app_root}". Other failures are
// "cannot prepare the update workspace {root}: {error}"; what was made of `root` is removed.
Result<TransactionWorkspace> create_workspace(const std::filesystem::path& app_root,
                                              const std::filesystem::path& inbox,
                                              const std::filesystem::path& state_dir,
                                              std::string_view transaction_id);

// Whether the workspace at `root` is that of a transaction that ended for good: its journal's
// copy says "finished" and records no rollback (whose record the recovery still writes from it).
bool is_finished_workspace(const std::filesystem::path& root);

// Removes the workspace at `root` of a transaction that ended for good (confirmed or rolled
// back), its journal's copy last. On Windows the backup's second name of a file the running app
// holds open without delete sharing cannot be removed while it runs: the rest goes, and the
// workspace stays with the copy (which says "finished"), logged "[cleanup] {path} is held open
// ({error}); the finished workspace goes at a later run", for a later run to remove
// (remove_killed_run_leftovers). True when all of it went.
bool remove_finished_workspace(const std::filesystem::path& root);

}  // namespace brisvane
