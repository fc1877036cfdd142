// The folders and files of one run: workspace in the agent's work folder, health file in StateDir.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "records/work_folder.h"

namespace brisvane {

// The folder that holds every run's workspace, this user's own (user_folder_name gives its
// name in the work base folder: "BrisvaneUpdate" on Windows, "BrisvaneUpdate-{uid}" on POSIX).
// (WORKSPACES_FOLDER_NAME, records/work_folder.h).

// A run's health file is "{transaction_id}.health.json" in the state folder's "transactions".
inline constexpr std::string_view HEALTH_FILE_SUFFIX = ".health.json";

struct TransactionWorkspace {
  std::filesystem::path root;         // {base}/{workspaces folder}/{transaction_id}
  std::filesystem::path extract_dir;  // root/extract
  std::filesystem::path backup_dir;   // root/backup
  std::filesystem::path health_file;  // StateDir/transactions/{transaction_id}.health.json
};

// This user's folder of workspaces in the work base folder `base`.
std::filesystem::path workspaces_folder_in(const std::filesystem::path& base);

// This user's folder of workspaces for an update of `app_root`, where create_workspace makes
// them (in work_base_folder). Nothing is created; fails as work_base_folder does.
Result<std::filesystem::path> workspaces_folder_for(const std::filesystem::path& app_root);

// The workspace paths of a run whose work base folder (work_base_folder) is `base`; nothing
// is created.
TransactionWorkspace make_workspace(const std::filesystem::path& base, const std::filesystem::path& state_dir,
                                    std::string_view transaction_id);

// Creates the run's workspace for an update of `app_root`: the private workspaces folder in
// the work base folder, `root` anew and only by this run (an earlier folder of the same id
// goes first), `extract_dir`, and the health file's folder, deleting an old health file.
// `backup_dir` is not created. Fails with "cannot prepare the update workspace {root}:
// {error}", or "cannot prepare the update workspace: {error}" when no base folder can be had;
// what was made of `root` is removed again.
Result<TransactionWorkspace> create_workspace(const std::filesystem::path& app_root,
                                              const std::filesystem::path& state_dir,
                                              std::string_view transaction_id);

}  // namespace brisvane
