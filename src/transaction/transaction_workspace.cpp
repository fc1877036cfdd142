// The folders and files of one run: its workspace in the inbox, its health file in StateDir.
#include "transaction/transaction_workspace.h"

#include <string>
#include <vector>
#include <utility>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "transaction/transaction_journal.h"

namespace brisvane {

std::filesystem::path workspaces_folder_in(const std::filesystem::path& inbox) {
  return inbox / user_folder_name(TRANSACTIONS_FOLDER_NAME);
}

TransactionWorkspace make_workspace(const std::filesystem::path& inbox, const std::filesystem::path& state_dir,
                                    std::string_view transaction_id, std::shared_ptr<const HeldFolder> held) {
  TransactionWorkspace workspace;
  const std::filesystem::path id{std::string(transaction_id)};
  workspace.named_root = workspaces_folder_in(inbox) / id;
  workspace.named_backup_dir = workspace.named_root / "backup";
  workspace.root = held ? held->path() / id : workspace.named_root;
  workspace.extract_dir = workspace.root / "extract";
  workspace.backup_dir = workspace.root / "backup";
  workspace.health_file =
      state_dir / "transactions" / (std::string(transaction_id) + std::string(HEALTH_FILE_SUFFIX));
  workspace.held = std::move(held);
  return workspace;
}

Result<std::shared_ptr<const HeldFolder>> hold_workspaces_folder(const std::filesystem::path& inbox) {
  const std::filesystem::path folder = workspaces_folder_in(inbox);
  ASSIGN_OR_RETURN(HeldFolder held, HeldFolder::open(folder));
  // Checked through the handle: the folder checked is the folder held.
  RETURN_IF_ERROR(held.check_private());
  return std::make_shared<const HeldFolder>(std::move(held));
}

Result<TransactionWorkspace> create_workspace(const std::filesystem::path& app_root,
                                              const std::filesystem::path& inbox,
                                              const std::filesystem::path& state_dir,
                                              std::string_view transaction_id) {
  // The staged files are renamed into the app root and replaced files renamed into the
  // backup: both need the inbox on the app root's own mount.
  Result<bool> same = on_same_mount(inbox, app_root);
  if (same && !*same) {
    return make_error("the inbox " + path_to_text(inbox) + " is not on the volume of the app root " +
                      path_to_text(app_root));
  }
  TransactionWorkspace named = make_workspace(inbox, state_dir, transaction_id);
  const std::string failed = "cannot prepare the update workspace " + path_to_text(named.named_root) + ": ";
  if (!same) return prefix_error(failed, same.error());
  // Nothing is removed or made below a folder that is not this user's own. Whatever else
  // stands at its name (a file, a link, another user's folder: anyone who may write the inbox
  // can put one there) is renamed out of the way, so that it cannot stop every update.
  const std::filesystem::path folder = workspaces_folder_in(inbox);
  if (Status opened = open_private_folder(folder); !opened) {
    const std::filesystem::path aside =
        folder.parent_path() / (path_to_text(folder.filename()) + ".refused-" + std::to_string(current_pid()));
    if (!file_status(folder, /*follow_links=*/false) || !remove_path(aside) || !rename_replace(folder, aside)) {
      return prefix_error(failed, opened.error());
    }
    append_log("[work] " + opened.error().message + "; it is moved aside to " + path_to_text(aside));
    if (Status again = open_private_folder(folder); !again) return prefix_error(failed, again.error());
  }
  Result<std::shared_ptr<const HeldFolder>> held = hold_workspaces_folder(inbox);
  if (!held) return prefix_error(failed, held.error());
  if (!(*held)->pinned()) {
    append_log("[work] the open folder cannot be reached through its handle here (no /proc); " +
               path_to_text(folder) + " is reached by its name");
  }
  TransactionWorkspace workspace = make_workspace(inbox, state_dir, transaction_id, std::move(*held));
  // The folder is private, so a leftover of the same id can only be this user's: it goes, and
  // the new one is made by this run alone.
  Status made = remove_path(workspace.root);
  if (made) made = create_new_folder(workspace.root);
  if (made) made = create_folders(workspace.extract_dir);
  if (made) made = create_folders(workspace.health_file.parent_path());
  if (!made) {
    (void)remove_path(workspace.root);
    return prefix_error(failed, made.error());
  }
  (void)delete_file(workspace.health_file);
  return workspace;
}

bool is_finished_workspace(const std::filesystem::path& root) {
  Result<std::optional<TransactionJournal>> copy = read_journal_file(journal_copy_path(root));
  return copy && *copy && (*copy)->phase == JOURNAL_FINISHED && !(*copy)->rolled_back;
}

bool remove_finished_workspace(const std::filesystem::path& root) {
  // Everything but the journal's copy first: should the backup stay, the copy tells a later
  // run that its transaction is over.
  Result<std::vector<DirEntry>> entries = list_directory(root);
  if (!entries) return !path_exists(root);
  bool emptied = true;
  for (const DirEntry& entry : *entries) {
    if (entry.name == std::string(JOURNAL_FILE_NAME)) continue;
    if (Status removed = remove_path(root / entry.name); !removed) {
      if (emptied) {
        append_log("[cleanup] " + path_to_text(path_as_named(root / entry.name)) + " is held open (" +
                   removed.error().message + "); the finished workspace goes at a later run");
      }
      emptied = false;
    }
  }
  return emptied && remove_path(root).has_value();
}

}  // namespace brisvane
