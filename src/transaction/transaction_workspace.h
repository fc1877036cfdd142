// The folders and files of one run: workspace in the temporary folder, health file in StateDir.
#pragma once

#include <filesystem>
#include <string_view>

namespace brisvane {

// The folder in the temporary folder that holds every run's workspace.
inline constexpr std::string_view WORKSPACES_FOLDER_NAME = "BrisvaneUpdate";

struct TransactionWorkspace {
  std::filesystem::path root;         // {temp}/BrisvaneUpdate/{transaction_id}
  std::filesystem::path extract_dir;  // root/extract
  std::filesystem::path backup_dir;   // root/backup
  std::filesystem::path health_file;  // StateDir/transactions/{transaction_id}.health.json
};

// The workspace paths of a run; nothing is created.
TransactionWorkspace make_workspace(const std::filesystem::path& temp_dir,
                                    const std::filesystem::path& state_dir,
                                    std::string_view transaction_id);

}  // namespace brisvane
