// Where the agent keeps its own work files (update workspaces, handed-over agents): folders of
// this user's own, never inside the app root.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// True when `path` is `folder` or lies below it, once both are resolved: links followed and
// letter case as the file system keeps it, for the part of each that exists; the rest as written.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The folder that holds the agent's work folders for an update of `app_root`: the user's
// temporary folder, or the state folder (state_dir) when the temporary folder lies inside the
// app root, as portable launchers often arrange; a backup of the app root would otherwise copy
// itself into itself. Fails with "the temporary folder {temp} and the state folder {state}
// both lie inside the app root {app_root}".
Result<std::filesystem::path> work_base_folder(const std::filesystem::path& app_root);

// The private folder user_folder_name(`name`) in `base` (created with `base` when missing;
// open_private_folder). Fails with the error of either.
Result<std::filesystem::path> open_work_folder(const std::filesystem::path& base, std::string_view name);

}  // namespace brisvane
