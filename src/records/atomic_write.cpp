// Replacing a small file through a temporary sibling, so readers never see half a file.
#include "records/atomic_write.h"

#include "platform/environment.h"
#include "platform/file_system.h"
#include "records/path_ops.h"

namespace brisvane {

Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temporary =
      with_suffix(target, ".tmp-" + std::to_string(current_pid()));
  RETURN_IF_ERROR(write_file(temporary, bytes));
  (void)delete_file(target);
  return rename_replace(temporary, target);
}

}  // namespace brisvane
