// Resolving relative paths against the app root by path key where the file system minds case.
#include "base/app_paths.h"

#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "text/unicode.h"

namespace brisvane {

bool is_inbox_name(const std::filesystem::path& name) {
  return equals_ignoring_ascii_case(path_to_text(name), UPDATE_INBOX_NAME);
}

const AppPaths::FolderKeys& AppPaths::entries_of(const std::filesystem::path& folder) {
  auto [found, added] = listed_.try_emplace(folder);
  if (added) {
    if (Result<std::vector<DirEntry>> entries = list_directory(folder)) {
      for (const DirEntry& entry : *entries) {
        std::string name = path_to_text(entry.name);
        auto [slot, fresh] = found->second.try_emplace(path_key(name), name);
        if (!fresh && name < slot->second) slot->second = std::move(name);
      }
    }
  }
  return found->second;
}

std::filesystem::path AppPaths::resolve(const RelativePath& relative) {
  if (file_names_ignore_case()) return join_relative(app_dir_, relative);
  std::filesystem::path folder = app_dir_;
  bool beyond = false;  // past a piece that matched nothing: the rest cannot exist
  for (const std::string& piece : relative) {
    if (beyond) {
      folder /= path_from_text(piece);
      continue;
    }
    const std::filesystem::path exact = folder / path_from_text(piece);
    if (file_status(exact, /*follow_links=*/false)) {
      folder = exact;
      continue;
    }
    const FolderKeys& known = entries_of(folder);
    const std::string key = path_key(piece);
    if (auto found = known.find(key); found != known.end()) {
      folder /= path_from_text(found->second);
      continue;
    }
    listed_[folder].emplace(key, piece);
    folder = exact;
    beyond = true;
  }
  return folder;
}

}  // namespace brisvane
