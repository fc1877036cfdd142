// The folders and files of one run: workspace in the agent's work folder, health file in StateDir.
#include "transaction/transaction_workspace.h"

#include <string>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/work_folder.h"

namespace brisvane {

std::filesystem::path workspaces_folder_in(const std::filesystem::path& base) {
  return base / user_folder_name(WORKSPACES_FOLDER_NAME);
}

Result<std::filesystem::path> workspaces_folder_for(const std::filesystem::path& app_root) {
  ASSIGN_OR_RETURN(const std::filesystem::path base, work_base_folder(app_root));
  return workspaces_folder_in(base);
}

TransactionWorkspace make_workspace(const std::filesystem::path& base, const std::filesystem::path& state_dir,
                                    std::string_view transaction_id) {
  TransactionWorkspace workspace;
  workspace.root = workspaces_folder_in(base) / std::string(transaction_id);
  workspace.extract_dir = workspace.root / "extract";
  workspace.backup_dir = workspace.root / "backup";
  workspace.health_file =
      state_dir / "transactions" / (std::string(transaction_id) + std::string(HEALTH_FILE_SUFFIX));
  return workspace;
}

Result<TransactionWorkspace> create_workspace(const std::filesystem::path& app_root,
                                              const std::filesystem::path& state_dir,
                                              std::string_view transaction_id) {
  Result<std::filesystem::path> base = work_base_folder(app_root);
  if (!base) return prefix_error("cannot prepare the update workspace: ", base.error());
  TransactionWorkspace workspace = make_workspace(*base, state_dir, transaction_id);
  const std::string failed = "cannot prepare the update workspace " + path_to_text(workspace.root) + ": ";
  // Nothing is removed or made below a folder that is not this user's own.
  if (Result<std::filesystem::path> opened = open_work_folder(*base, WORKSPACES_FOLDER_NAME); !opened) {
    return prefix_error(failed, opened.error());
  }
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

}  // namespace brisvane
