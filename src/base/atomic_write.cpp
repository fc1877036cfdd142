// Replacing a small file through a temporary sibling, so readers never see half a file.
#include "base/atomic_write.h"

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace brisvane {
namespace {

Status replace_through_temporary(const std::filesystem::path& target, std::string_view bytes, bool durable) {
  const std::filesystem::path temporary = with_suffix(target, ".tmp-" + std::to_string(current_pid()));
  // The rename replaces the target itself: deleting it first would leave no file at all to a
  // crash in between.
  Status done = write_file(temporary, bytes);
  if (done && durable) done = flush_file(temporary);
  if (done) done = rename_replace(temporary, target);
  if (!done) {
    (void)delete_file(temporary);
    return done;
  }
  if (durable) return flush_folder(target.parent_path());
  return {};
}

}  // namespace

Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  return replace_through_temporary(target, bytes, false);
}

Status replace_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  return replace_through_temporary(target, bytes, true);
}

}  // namespace brisvane
