// Flushing a tree: one volume flush where the system offers it, else file by file.
#include "transaction/durability.h"

#include <set>
#include <vector>

#include "base/app_paths.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "transaction/apply_update.h"
#include "transaction/backup.h"

namespace brisvane {

Status flush_tree(const std::filesystem::path& root, bool skip_inbox) {
  ASSIGN_OR_RETURN(const bool whole_volume, flush_volume(root));
  if (whole_volume) return {};
  struct Pending {
    std::filesystem::path folder;
    bool top;
  };
  std::vector<Pending> pending{{root, true}};
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    ASSIGN_OR_RETURN(const std::vector<DirEntry> entries, list_directory(next.folder));
    for (const DirEntry& entry : entries) {
      if (next.top && skip_inbox && is_inbox_name(entry.name)) continue;
      if (entry.status.is_link) continue;
      const std::filesystem::path path = next.folder / entry.name;
      if (entry.status.is_directory) {
        pending.push_back({path, false});
      } else if (!is_moved_aside_name(path_to_text(entry.name))) {
        RETURN_IF_ERROR(flush_file(path));
      }
    }
    RETURN_IF_ERROR(flush_folder(next.folder));
  }
  return {};
}

Status flush_written_files(const std::filesystem::path& volume, const std::vector<std::filesystem::path>& files) {
  ASSIGN_OR_RETURN(const bool whole_volume, flush_volume(volume));
  if (whole_volume) return {};
  std::set<std::filesystem::path> folders;
  for (const std::filesystem::path& file : files) {
    if (Status flushed = flush_file(file); !flushed) {
      return prefix_error("cannot flush " + path_to_text(file) + ": ", flushed.error());
    }
    folders.insert(file.parent_path());
  }
  for (const std::filesystem::path& folder : folders) {
    if (Status flushed = flush_folder(folder); !flushed) {
      return prefix_error("cannot flush " + path_to_text(folder) + ": ", flushed.error());
    }
  }
  return {};
}

}  // namespace brisvane
