// Flushing the files a run wrote: one volume flush where the system offers it, else file by file.
#include "transaction/durability.h"

#include <set>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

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
