// The start of a run: its transaction id and the checks on the app root and the inbox.
#include "run/run_start.h"

#include "base/app_paths.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "transaction/backup.h"

namespace brisvane {

std::string make_transaction_id(std::uint64_t millis, std::uint32_t pid) {
  return std::to_string(millis) + "-" + std::to_string(pid);
}

Result<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  if (file_status(path)) return canonical_path(path);
  std::filesystem::path trimmed = without_trailing_separators(path);
  if (trimmed.empty() || trimmed.relative_path().empty()) return make_error("path has no parent");
  std::filesystem::path name = trimmed.filename();
  if (name == "..") return make_error("path has no file name");
  ASSIGN_OR_RETURN(std::filesystem::path parent, canonical_path(trimmed.parent_path()));
  return parent / name;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto it = path.begin();
  for (const auto& piece : prefix) {
    if (it == path.end() || *it != piece) return false;
    ++it;
  }
  return true;
}

Result<std::filesystem::path> check_app_dir_and_inbox(const AgentArgs& args) {
  const std::filesystem::path& app_dir = *args.app_dir;
  if (!is_folder(app_dir)) {
    return make_error("application directory does not exist: " + path_to_text(app_dir));
  }
  ASSIGN_OR_RETURN(std::filesystem::path canonical_app_dir, canonical_path(app_dir));
  ASSIGN_OR_RETURN(std::filesystem::path expected,
                   resolve_path(app_dir / std::string(UPDATE_INBOX_NAME)));
  ASSIGN_OR_RETURN(std::filesystem::path inbox, resolve_path(*args.inbox));
  if (inbox != expected || !path_starts_with(inbox, canonical_app_dir)) {
    return make_error("the update inbox must be the app root updata directory");
  }
  RETURN_IF_ERROR(create_folders(inbox));
  return inbox;
}

}  // namespace brisvane
