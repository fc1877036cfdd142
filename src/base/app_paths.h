// Paths of the app root as the app's own system matches names: letter case never counts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/relative_path.h"

namespace brisvane {

// The update inbox's name at the top of the app root.
inline constexpr std::string_view UPDATE_INBOX_NAME = "updata";

// True when `name`, as text (unrepresentable characters as U+FFFD), equals "updata" with
// ASCII letters compared without regard to case. Only the top level of the app root holds
// the inbox; callers apply the test there alone.
bool is_inbox_name(const std::filesystem::path& name);

// Finds the app root's own spelling of relative paths, so that a package names the same files
// on every system: Windows ignores letter case, and where the file system does not (POSIX),
// each piece that does not exist as written is looked up by path key among its folder's
// entries. Each folder is listed once, and a piece is found in that listing, so resolving
// costs no call to the system per file; the object is meant for one task on one app root.
class AppPaths {
 public:
  explicit AppPaths(std::filesystem::path app_dir) : app_dir_(std::move(app_dir)) {}

  // The path of `relative` below the app root: each piece as it exists there (as written when
  // it exists so, else the entry with the same path key; among several, the first by name),
  // and as written from the first piece that matches nothing. Such a piece counts as present
  // from then on, since the caller is about to create it, so that a later path in another
  // letter case joins it rather than making a twin beside it.
  std::filesystem::path resolve(const RelativePath& relative);
  std::filesystem::path resolve(std::string_view relative_text) { return resolve(to_relative_path(relative_text)); }

  // resolve's result below the app root: the relative path as the app root spells it.
  std::filesystem::path resolve_relative(const RelativePath& relative);

 private:
  // A folder's entries: each name as spelt, and the spelling kept for each path key.
  struct FolderEntries {
    std::unordered_set<std::filesystem::path::string_type> names;
    std::unordered_map<std::string, std::string> keys;  // path key -> name as spelt
    bool listed = false;
  };
  FolderEntries& entries_of(const std::filesystem::path& folder);

  std::filesystem::path app_dir_;
  std::unordered_map<std::filesystem::path::string_type, FolderEntries> listed_;
};

}  // namespace brisvane
