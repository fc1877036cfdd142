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

AppPaths::FolderEntries& AppPaths::entries_of(const std::filesystem::path& folder) {
  auto [found, added] = listed_.try_emplace(folder.native());
  FolderEntries& entries = found->second;
  if (added) {
    if (Result<std::vector<DirEntry>> listing = list_directory(folder)) {
      entries.listed = true;
      entries.names.reserve(listing->size());
      for (DirEntry& entry : *listing) {
        std::string name = path_to_text(entry.name);
        entries.names.insert(std::move(entry.name).native());
        auto [slot, fresh] = entries.keys.try_emplace(path_key(name), name);
        if (!fresh && name < slot->second) slot->second = std::move(name);
      }
    }
  }
  return entries;
}

std::filesystem::path AppPaths::resolve_relative(const RelativePath& relative) {
  std::filesystem::path spelt;
  std::filesystem::path folder = app_dir_;
  bool beyond = false;  // past a piece that matched nothing: the rest cannot exist
  for (const std::string& piece : relative) {
    std::filesystem::path name = path_from_text(piece);
    if (!beyond && !file_names_ignore_case()) {
      FolderEntries& entries = entries_of(folder);
      const bool as_written =
          entries.listed ? entries.names.contains(name.native())
                         : file_status(folder / name, /*follow_links=*/false).has_value();
      if (!as_written) {
        const std::string key = path_key(piece);
        if (auto found = entries.keys.find(key); found != entries.keys.end()) {
          name = path_from_text(found->second);
        } else {
          // The caller is about to create it: later paths in another letter case join it.
          entries.keys.emplace(key, piece);
          entries.names.insert(name.native());
          beyond = true;
        }
      }
    }
    folder /= name;
    spelt /= name;
  }
  return spelt;
}

std::filesystem::path AppPaths::resolve(const RelativePath& relative) {
  if (file_names_ignore_case()) return join_relative(app_dir_, relative);
  return app_dir_ / resolve_relative(relative);
}

}  // namespace brisvane
