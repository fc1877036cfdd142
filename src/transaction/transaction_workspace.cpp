// The folders and files of one run: workspace in the temporary folder, health file in StateDir.
#include "transaction/transaction_workspace.h"

#include <string>

namespace brisvane {

TransactionWorkspace make_workspace(const std::filesystem::path& temp_dir,
                                    const std::filesystem::path& state_dir,
                                    std::string_view transaction_id) {
  TransactionWorkspace workspace;
  workspace.root = temp_dir / std::string(WORKSPACES_FOLDER_NAME) / std::string(transaction_id);
  workspace.extract_dir = workspace.root / "extract";
  workspace.backup_dir = workspace.root / "backup";
  workspace.health_file =
      state_dir / "transactions" / (std::string(transaction_id) + ".health.json");
  return workspace;
}

}  // namespace brisvane
