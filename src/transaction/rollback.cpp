// Rollback: the app root emptied but for the inbox, then rebuilt from the backup.
#include "transaction/rollback.h"

#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/path_ops.h"
#include "transaction/apply_update.h"
#include "transaction/backup.h"
#include "transaction/checkpoint.h"
#include "transaction/held_file_retry.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

void note(std::vector<CopyFailure>& failures, const fs::path& path, const Error& error) {
  failures.push_back(CopyFailure{path, error.message});
}

// Removes `path` as far as it can, noting each entry that stays; true when it is gone. A
// folder whose entries failed is not noted itself: its entries already are.
bool remove_entry(const fs::path& path, const FileStatus& status, std::vector<CopyFailure>& failures,
                  const AgentTimings& timings) {
  if (status.is_link) {
    Status removed = remove_path(path);
    if (!removed) note(failures, path, removed.error());
    return removed.has_value();
  }
  (void)clear_read_only(path);
  if (status.is_directory) {
    Result<std::vector<DirEntry>> entries = list_directory(path);
    if (!entries) {
      note(failures, path, entries.error());
      return false;
    }
    bool emptied = true;
    for (const DirEntry& entry : *entries) {
      emptied = remove_entry(path / entry.name, entry.status, failures, timings) && emptied;
    }
    Status removed = delete_empty_directory(path);
    if (!removed && emptied) note(failures, path, removed.error());
    return removed.has_value();
  }
  if (is_running_image(path)) {
    // This agent's own program cannot be deleted while it runs. Moved aside already (by the
    // failed apply), it simply stays; otherwise it moves aside so the backup's copy fits.
    if (is_moved_aside_name(path_to_text(path.filename()))) return true;
    Status moved = rename_replace(path, moved_aside_path(path));
    if (!moved) note(failures, path, moved.error());
    return moved.has_value();
  }
  Status removed = retry_while_held(path, [&] { return delete_file(path); }, timings);
  if (!removed) note(failures, path, removed.error());
  return removed.has_value();
}

}  // namespace

Status rollback_app_files(const fs::path& app_dir, const fs::path& backup_dir, const AgentTimings& timings) {
  if (!is_folder(backup_dir)) return make_error("rollback backup is missing");
  ASSIGN_OR_RETURN(const std::vector<DirEntry> entries, list_directory(app_dir));

  std::vector<CopyFailure> not_removed;
  for (const DirEntry& entry : entries) {
    if (is_inbox_name(entry.name)) continue;
    (void)remove_entry(app_dir / entry.name, entry.status, not_removed, timings);
  }

  transaction_checkpoint("app files removed for restore");
  std::vector<CopyFailure> not_restored;
  restore_tree(backup_dir, app_dir, not_restored);

  // An entry that could not be removed is harmless when the backup has one of the same name:
  // the copy back replaced it, found it equal, or noted its own failure.
  std::vector<CopyFailure> left;
  for (CopyFailure& failure : not_removed) {
    const fs::path counterpart = backup_dir / failure.path.lexically_relative(app_dir);
    if (!file_status(counterpart, /*follow_links=*/false)) left.push_back(std::move(failure));
  }
  for (CopyFailure& failure : not_restored) left.push_back(std::move(failure));
  if (!left.empty()) {
    std::string message = "could not restore the previous app files: ";
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (i > 0) message += "; ";
      message += path_to_text(left[i].path) + ": " + left[i].error;
    }
    return make_error(std::move(message));
  }
  append_log("[rollback] previous app files restored");
  return {};
}

}  // namespace brisvane
