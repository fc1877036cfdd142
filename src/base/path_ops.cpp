// Sibling names and recursive removal that never follows links out of the tree.
#include "base/path_ops.h"

#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

Status remove_entry(const fs::path& path, const FileStatus& status);

// A link to a folder is a directory entry on Windows (junction, directory symlink) and is
// removed with RemoveDirectoryW there, while POSIX unlinks every symlink; trying the other
// call second keeps the link itself the only thing removed on both.
Status remove_link(const fs::path& path, const FileStatus& status) {
  Status first = status.is_directory ? delete_empty_directory(path) : delete_file(path);
  if (first) return first;
  Status second = status.is_directory ? delete_file(path) : delete_empty_directory(path);
  if (second) return second;
  return first;
}

// A read-only file cannot be deleted on Windows, and a folder without write permission cannot
// lose its entries on POSIX: such entries are made writable first. Copies of an installation
// (a backup, a workspace) carry these attributes from the app's own files.
Status delete_writable_file(const fs::path& path) {
  Status deleted = delete_file(path);
  if (deleted || !clear_read_only(path)) return deleted;
  return delete_file(path);
}

Status remove_tree(const fs::path& folder) {
  (void)clear_read_only(folder);
  ASSIGN_OR_RETURN(const std::vector<DirEntry> entries, list_directory(folder));
  for (const DirEntry& entry : entries) {
    RETURN_IF_ERROR(remove_entry(folder / entry.name, entry.status));
    // Deleting a large file can take a while (the system frees all its blocks).
    heartbeat();
  }
  return delete_empty_directory(folder);
}

Status remove_entry(const fs::path& path, const FileStatus& status) {
  if (status.is_link) return remove_link(path, status);
  if (status.is_directory) return remove_tree(path);
  return delete_writable_file(path);
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += path_from_text(suffix);
  return result;
}

Status remove_path(const fs::path& path) {
  const Result<FileStatus> status = file_status(path, /*follow_links=*/false);
  if (!status) return {};
  return remove_entry(path, *status);
}

}  // namespace brisvane
