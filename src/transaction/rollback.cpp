// Rollback: the app root brought back to what it held before the update by renames alone:
// each file moved aside, or kept under a second name, in the backup goes back to its place in
// one rename, which needs no free space; then what the update or the new version added goes,
// and the files that stayed in place are checked against what the backup recorded of them.
#include "transaction/rollback.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "base/digest.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "transaction/apply_update.h"
#include "transaction/backup.h"
#include "transaction/checkpoint.h"
#include "transaction/folder_modes.h"
#include "transaction/held_file_retry.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// Whether the two files hold the same bytes; false when either cannot be read.
bool same_content(const fs::path& a, const fs::path& b) {
  Result<File> first = File::open_read(a);
  Result<File> second = File::open_read(b);
  if (!first || !second) return false;
  Result<std::uint64_t> first_size = first->size();
  Result<std::uint64_t> second_size = second->size();
  if (!first_size || !second_size || *first_size != *second_size) return false;
  constexpr std::size_t CHUNK = 65536;
  auto buffers = std::make_unique<std::array<char, 2 * CHUNK>>();
  std::span<char> first_chunk(buffers->data(), CHUNK);
  std::span<char> second_chunk(buffers->data() + CHUNK, CHUNK);
  for (;;) {
    Result<std::size_t> got = first->read(first_chunk);
    if (!got) return false;
    // Fill the same amount from the second file, which may arrive in smaller reads.
    std::size_t filled = 0;
    while (filled < *got) {
      Result<std::size_t> more = second->read(second_chunk.subspan(filled, *got - filled));
      if (!more || *more == 0) return false;
      filled += *more;
    }
    if (*got == 0) {
      Result<std::size_t> rest = second->read(second_chunk);
      return rest && *rest == 0;
    }
    if (!std::equal(first_chunk.begin(), first_chunk.begin() + static_cast<std::ptrdiff_t>(*got),
                    second_chunk.begin())) {
      return false;
    }
    heartbeat();
  }
}

// A path that the restore could not bring back, and why.
struct CopyFailure {
  fs::path path;  // in the app root
  std::string error;
};

// One folder of the backup and the app-root folder it restores.
struct PendingFolder {
  fs::path backup;
  fs::path app;
};

// One folder of the app root still to clear of what the record does not hold.
struct AppFolder {
  fs::path path;
  std::string relative;  // below the top, pieces joined by "/"
};

std::string relative_of(const std::string& parent, const fs::path& name) {
  return parent.empty() ? path_to_text(name) : parent + "/" + path_to_text(name);
}

std::int64_t written_ns(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

class Restore {
 public:
  // Without `record`, nothing the update added is removed and nothing is checked.
  Restore(const AgentTimings& timings, const BackupRecord* record) : timings_(timings), record_(record) {}

  void run(const fs::path& backup, const fs::path& app) {
    std::vector<PendingFolder> pending{{backup, app}};
    while (!pending.empty()) {
      PendingFolder folder = std::move(pending.back());
      pending.pop_back();
      restore_folder(folder, pending);
    }
    if (!record_) return;
    remove_extras(app);
    check_kept(app);
  }

  std::vector<CopyFailure> take_failures() { return std::move(failures_); }

 private:
  void note(const fs::path& path, std::string error) { failures_.push_back(CopyFailure{path, std::move(error)}); }
  void note(const fs::path& path, const Error& error) { note(path, error.message); }

  // Removes `path` as far as it can, noting each entry that stays; true when it is gone.
  bool remove_entry(const fs::path& path, const FileStatus& status) {
    if (status.is_link) {
      Status removed = remove_path(path);
      if (!removed) note(path, removed.error());
      return removed.has_value();
    }
    (void)clear_read_only(path);
    if (status.is_directory) {
      Result<std::vector<DirEntry>> entries = list_directory(path);
      if (!entries) {
        note(path, entries.error());
        return false;
      }
      bool emptied = true;
      for (const DirEntry& entry : *entries) emptied = remove_entry(path / entry.name, entry.status) && emptied;
      Status removed = delete_empty_directory(path);
      // A folder whose entries failed is not noted itself: its entries already are.
      if (!removed && emptied) note(path, removed.error());
      return removed.has_value();
    }
    if (is_running_image(path)) {
      // This agent's own program cannot be deleted while it runs. Moved aside already, it
      // simply stays; otherwise it moves aside, out of the way.
      if (is_moved_aside_name(path_to_text(path.filename()))) return true;
      Status moved = rename_replace(path, moved_aside_path(path));
      if (!moved) note(path, moved.error());
      return moved.has_value();
    }
    Status removed = retry_while_held(path, [&] { return delete_file(path); }, timings_);
    if (!removed) note(path, removed.error());
    return removed.has_value();
  }

  // Makes `app` a folder the restore can fill: what stands in its way goes, a missing folder
  // is created, and a folder that the owner cannot change is opened up (its permissions are
  // set from the record at the end). False, noted, when it cannot be done.
  bool prepare_folder(const fs::path& app) {
    if (Result<FileStatus> status = file_status(app, /*follow_links=*/false);
        status && (status->is_link || !status->is_directory)) {
      if (!remove_entry(app, *status)) return false;
    }
    if (Status created = create_folders(app); !created) {
      note(app, created.error());
      return false;
    }
    open_up(app);
    return true;
  }

  void open_up(const fs::path& app) {
    if (Result<std::optional<std::uint32_t>> bits = permission_bits(app);
        bits && *bits && (**bits & OWNER_ALL) != OWNER_ALL) {
      if (Status opened = set_permissions(app, **bits | OWNER_ALL); !opened) note(app, opened.error());
    }
  }

  // Puts the backup's file `from` back at `to` in one rename. A file that is `from` under a
  // second name (kept in place, unchanged in name) stays; what the update put there goes.
  void restore_file(const fs::path& from, const fs::path& to) {
    Result<FileIdentity> kept = file_identity(from);
    Result<FileIdentity> present = file_identity(to);
    if (kept && present && *kept == *present) return;
    Result<FileStatus> status = file_status(to, /*follow_links=*/false);
    if (status && status->is_directory && !status->is_link && !remove_entry(to, *status)) return;
    if (status && status->is_regular && is_running_image(to) && !is_moved_aside_name(path_to_text(to.filename()))) {
      // A running program cannot be replaced, but it can be renamed.
      if (Status moved = rename_replace(to, moved_aside_path(to)); !moved) {
        note(to, moved.error());
        return;
      }
    }
    // Windows refuses to replace a read-only file.
    if (status && status->is_regular) (void)clear_read_only(to);
    Status placed = retry_while_held(to, [&] { return rename_replace(from, to); }, timings_);
    if (!placed) {
      // Held by a program that could not be stopped, it still counts when it is already right.
      if (!same_content(from, to)) note(to, placed.error());
      return;
    }
    if (!renamed_back_) transaction_checkpoint("file renamed back");
    renamed_back_ = true;
    heartbeat();
  }

  void restore_folder(const PendingFolder& folder, std::vector<PendingFolder>& pending) {
    if (!prepare_folder(folder.app)) return;
    Result<std::vector<DirEntry>> entries = list_directory(folder.backup);
    if (!entries) {
      note(folder.app, entries.error());
      return;
    }
    // The files first, each put back in place; then the subfolders, in listing order.
    std::vector<PendingFolder> subfolders;
    for (const DirEntry& entry : *entries) {
      const fs::path from = folder.backup / entry.name;
      const fs::path to = folder.app / entry.name;
      if (entry.status.is_link) {
        note(to, "symbolic links are not supported: " + path_to_text(from));
      } else if (entry.status.is_directory) {
        subfolders.push_back(PendingFolder{from, to});
      } else {
        restore_file(from, to);
      }
    }
    transaction_checkpoint("folder restored");
    pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                   std::make_move_iterator(subfolders.rend()));
  }

  // Removes from the app root every entry the record does not hold (the inbox at the top and
  // special files excepted), brings back the folders it holds, and their permissions.
  void remove_extras(const fs::path& app) {
    std::vector<AppFolder> pending{{app, {}}};
    while (!pending.empty()) {
      AppFolder folder = std::move(pending.back());
      pending.pop_back();
      Result<std::vector<DirEntry>> entries = list_directory(folder.path);
      if (!entries) {
        note(folder.path, entries.error());
        continue;
      }
      for (const DirEntry& entry : *entries) {
        if (folder.relative.empty() && is_inbox_name(entry.name)) continue;
        // The backup leaves FIFOs and sockets out; the app that made one still expects it.
        if (entry.status.is_special) continue;
        std::string relative = relative_of(folder.relative, entry.name);
        const fs::path path = folder.path / entry.name;
        if (!record_->entries.contains(record_key(relative))) {
          (void)remove_entry(path, entry.status);
        } else if (entry.status.is_directory && !entry.status.is_link) {
          open_up(path);
          pending.push_back(AppFolder{path, std::move(relative)});
        }
      }
      heartbeat();
    }
    for (const BackupRecord::Folder& folder : record_->folders) {
      const fs::path path = join_relative(app, to_relative_path(folder.path));
      if (Status created = create_folders(path); !created) note(path, created.error());
    }
    // Permissions last, the innermost folders first: a folder the backup recorded read-only
    // is filled before it closes. A folder that has its mode already is restored: one the
    // agent may not change (another user's) is then no failure.
    for (auto it = record_->folders.rbegin(); it != record_->folders.rend(); ++it) {
      if (!it->mode) continue;
      const fs::path path = join_relative(app, to_relative_path(it->path));
      if (Result<std::optional<std::uint32_t>> now = permission_bits(path); now && *now == it->mode) continue;
      if (Status set = set_permissions(path, *it->mode); !set) note(path, set.error());
    }
  }

  // Each kept file must hold what it held before the update: its recorded size and last-write
  // time, or failing those the digest known for it. A file the new version rewrote in place
  // (under both names at once) cannot be brought back, and is named.
  void check_kept(const fs::path& app) {
    for (const BackupRecord::Kept& kept : record_->kept) {
      if (kept.copied) continue;
      const fs::path path = join_relative(app, to_relative_path(kept.path));
      if (holds_recorded(path, kept)) continue;
      append_log("[rollback] " + path_to_text(path) + " was changed in place since the backup; its previous content cannot be restored");
      changed_in_place_.push_back(path);
    }
  }

 public:
  std::vector<fs::path> take_changed_in_place() { return std::move(changed_in_place_); }

 private:

  static bool holds_recorded(const fs::path& path, const BackupRecord::Kept& kept) {
    Result<File> file = File::open_read(path);
    if (!file) return false;
    Result<std::uint64_t> size = file->size();
    Result<std::chrono::system_clock::time_point> written = last_written_at(path);
    if (size && written && *size == kept.size && written_ns(*written) == kept.written_ns) return true;
    if (!kept.sha256 || !size || *size != kept.size) return false;
    Result<std::string> digest = file_sha256(*file);
    return digest && same_digest(*digest, *kept.sha256);
  }

  const AgentTimings& timings_;
  const BackupRecord* record_;
  bool renamed_back_ = false;
  std::vector<CopyFailure> failures_;
  std::vector<fs::path> changed_in_place_;
};

// `count` with a comma between each group of three digits: 1,234.
std::string with_thousands(std::size_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

Result<RestoreReport> restore_backup(const fs::path& app_dir, const fs::path& backup_dir, const AgentTimings& timings) {
  if (!is_folder(backup_dir)) return make_error("rollback backup is missing");
  RETURN_IF_ERROR(list_directory(app_dir));
  RestoreReport report;
  Result<BackupRecord> record = read_backup_record(backup_dir);
  if (!record) {
    // Without the record, any file the backup lacks may be one the app root held before.
    append_log("[rollback] " + record.error().message + "; the backup's files are put back and nothing else is removed");
    report.nothing_removed = record.error();
  }

  Restore restore(timings, record ? &*record : nullptr);
  restore.run(backup_dir, app_dir);
  const std::vector<CopyFailure> left = restore.take_failures();
  if (!left.empty()) {
    // Thousands of paths would make a record nobody can read: the first few name the trouble.
    std::string message = "could not restore the previous app files: ";
    const std::size_t named = std::min(left.size(), MAX_UNRESTORED_NAMED);
    for (std::size_t i = 0; i < named; ++i) {
      if (i > 0) message += "; ";
      message += path_to_text(left[i].path) + ": " + left[i].error;
    }
    if (left.size() > named) message += "; and " + with_thousands(left.size() - named) + " more";
    return make_error(std::move(message));
  }
  report.changed_in_place = restore.take_changed_in_place();
  append_log("[rollback] previous app files restored");
  return report;
}

std::string not_restored_exactly(const RestoreReport& report) {
  if (report.changed_in_place.empty()) return {};
  std::string text = "; the new version changed in place, and the restore could not undo: ";
  const std::size_t named = std::min(report.changed_in_place.size(), MAX_UNRESTORED_NAMED);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += "; ";
    text += path_to_text(report.changed_in_place[i]);
  }
  if (report.changed_in_place.size() > named) {
    text += "; and " + with_thousands(report.changed_in_place.size() - named) + " more";
  }
  return text;
}

Status rollback_app_files(const fs::path& app_dir, const fs::path& backup_dir, const AgentTimings& timings) {
  RETURN_IF_ERROR(restore_backup(app_dir, backup_dir, timings));
  return {};
}

}  // namespace brisvane
