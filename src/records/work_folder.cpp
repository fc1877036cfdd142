// The base folder of the agent's own work files and its private folders there.
#include "records/work_folder.h"

#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/state_dir.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// `path` resolved as far as it exists, the missing rest appended as written. A folder not made
// yet can only be reached through the part that exists, so this is where it will lie.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  fs::path rest;
  // One step up per piece of the path: the loop ends at its root at the latest.
  for (fs::path existing = absolute; !existing.empty(); existing = existing.parent_path()) {
    if (Result<fs::path> canonical = canonical_path(existing)) return (*canonical / rest).lexically_normal();
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    if (existing == existing.parent_path()) break;
  }
  return absolute;
}

}  // namespace

bool lies_within(const fs::path& path, const fs::path& folder) {
  return path_is_within(resolved(path), resolved(folder));
}

Result<fs::path> work_base_folder(const fs::path& app_root) {
  const fs::path temp = temp_directory();
  const bool temp_inside = lies_within(temp, app_root);
  // In a temporary folder that other users share, a folder of the agent's name may have been
  // made in advance by someone else: nothing in it is used, and the work goes elsewhere
  // rather than failing every update.
  std::optional<Error> refused;
  if (!temp_inside) {
    for (std::string_view name : {WORKSPACES_FOLDER_NAME, HANDOFF_FOLDER_NAME}) {
      const fs::path folder = temp / user_folder_name(name);
      if (!file_status(folder, /*follow_links=*/false)) continue;
      if (Status own = check_private_folder(folder); !own) {
        refused = own.error();
        break;
      }
    }
    if (!refused) return temp;
  }
  const fs::path state = state_dir();
  if (!lies_within(state, app_root)) {
    if (refused) append_log("[work] " + refused->message + "; using the state folder " + path_to_text(state));
    return state;
  }
  if (refused) return std::unexpected(*refused);
  return make_error("the temporary folder " + path_to_text(temp) + " and the state folder " + path_to_text(state) +
                    " both lie inside the app root " + path_to_text(app_root));
}

Result<fs::path> open_work_folder(const fs::path& base, std::string_view name) {
  RETURN_IF_ERROR(create_folders(base));
  const fs::path folder = base / user_folder_name(name);
  RETURN_IF_ERROR(open_private_folder(folder));
  return folder;
}

}  // namespace brisvane
