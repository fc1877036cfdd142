// Where the agent keeps its own work files (update workspaces, handed-over agents): folders of
// this user's own, never inside the app root.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// The agent's own folders in the work base folder, each named for this user by
// user_folder_name: the update workspaces and the handed-over agents.
inline constexpr std::string_view WORKSPACES_FOLDER_NAME = "BrisvaneUpdate";
inline constexpr std::string_view HANDOFF_FOLDER_NAME = "BrisvaneUpdater";

// True when `path` is `folder` or lies below it, once both are resolved: links followed and
// letter case as the file system keeps it, for the part of each that exists; the rest as written.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The folder that holds the agent's work folders for an update of `app_root`: the user's
// temporary folder, or the state folder (state_dir) when the temporary folder lies inside the
// app root, as portable launchers often arrange (a backup of the app root would otherwise copy
// itself into itself), or when one of the agent's folders there (WORKSPACES_FOLDER_NAME,
// HANDOFF_FOLDER_NAME) is not this user's private folder (check_private_folder): another user
// may have made it, or a link, in the shared temporary folder. That case is logged ("[work]
// {reason}; using the state folder {state}"). Fails with "the temporary folder {temp} and the
// state folder {state} both lie inside the app root {app_root}", or, when the state folder
// lies inside the app root and the temporary folder holds such a folder, with the reason
// check_private_folder gives for it.
Result<std::filesystem::path> work_base_folder(const std::filesystem::path& app_root);

// The private folder user_folder_name(`name`) in `base` (created with `base` when missing;
// open_private_folder). Fails with the error of either.
Result<std::filesystem::path> open_work_folder(const std::filesystem::path& base, std::string_view name);

}  // namespace brisvane
