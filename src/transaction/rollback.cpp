// Rollback: the app root brought back to the backup entry by entry, so that no program that was
// there is ever missing: each file is replaced by one rename, and what the update added goes last.
#include "transaction/rollback.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "transaction/apply_update.h"
#include "transaction/backup.h"
#include "transaction/checkpoint.h"
#include "transaction/folder_modes.h"
#include "transaction/held_file_retry.h"
#include "transaction/left_in_place.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// The backup's copy of a file is written beside its target under this name and the agent's
// pid, then renamed over the target. A kill leaves at most one such file per folder; it is an
// entry the backup lacks, so the next restore removes it.
constexpr std::string_view RESTORE_SUFFIX = ".brisvane-restore-";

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

// A folder's entry name as the file system compares it.
std::string name_key(const fs::path& name) {
  const std::string text = path_to_text(name);
  return file_names_ignore_case() ? path_key(text) : text;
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
  bool top = false;
  std::string relative;  // below the top, pieces joined by "/"
};

class Restore {
 public:
  // With `remove_extras` false, nothing the backup lacks is removed.
  Restore(const AgentTimings& timings, const LeftInPlace& left, bool remove_extras)
      : timings_(timings), left_(left), remove_extras_(remove_extras) {}

  // Brings `app` back to `backup`, folder by folder; the failures are kept.
  void run(const fs::path& backup, const fs::path& app) {
    std::vector<PendingFolder> pending{{backup, app, true, {}}};
    while (!pending.empty()) {
      PendingFolder folder = std::move(pending.back());
      pending.pop_back();
      restore_folder(folder, pending);
    }
    // Folder permissions last: a folder the backup holds read-only is filled first.
    // A folder that has its mode already is restored: one the agent may not change (another
    // user's) is then no failure.
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) {
      if (Result<std::optional<std::uint32_t>> now = permission_bits(it->first); now && *now == it->second) continue;
      if (Status set = set_permissions(it->first, it->second); !set) note(it->first, set.error());
    }
  }

  std::vector<CopyFailure> take_failures() { return std::move(failures_); }

 private:
  void note(const fs::path& path, const Error& error) { failures_.push_back(CopyFailure{path, error.message}); }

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
  // set from the backup at the end). False, noted, when it cannot be done.
  bool prepare_folder(const fs::path& app) {
    if (Result<FileStatus> status = file_status(app, /*follow_links=*/false);
        status && (status->is_link || !status->is_directory)) {
      if (!remove_entry(app, *status)) return false;
    }
    if (Status created = create_folders(app); !created) {
      note(app, created.error());
      return false;
    }
    if (Result<std::optional<std::uint32_t>> bits = permission_bits(app);
        bits && *bits && (**bits & OWNER_ALL) != OWNER_ALL) {
      if (Status opened = set_permissions(app, **bits | OWNER_ALL); !opened) {
        note(app, opened.error());
        return false;
      }
    }
    return true;
  }

  // Puts the backup's file `from` at `to` in one rename of a full copy, so that `to` always
  // holds either its earlier or its restored bytes, never a part. A file that already holds
  // the backup's bytes is left alone.
  void restore_file(const fs::path& from, const fs::path& to) {
    Result<FileStatus> status = file_status(to, /*follow_links=*/false);
    if (status && status->is_regular && !status->is_link && same_content(from, to)) return;
    if (status && status->is_directory && !status->is_link && !remove_entry(to, *status)) return;
    const fs::path temporary = with_suffix(to, std::string(RESTORE_SUFFIX) + std::to_string(current_pid()));
    (void)remove_path(temporary);
    if (Status copied = copy_file_to(from, temporary); !copied) {
      (void)remove_path(temporary);
      note(to, copied.error());
      return;
    }
    if (status && status->is_regular && is_running_image(to) && !is_moved_aside_name(path_to_text(to.filename()))) {
      // A running program cannot be replaced, but it can be renamed.
      if (Status moved = rename_replace(to, moved_aside_path(to)); !moved) {
        (void)remove_path(temporary);
        note(to, moved.error());
        return;
      }
    }
    // Windows refuses to replace a read-only file.
    if (status && status->is_regular) (void)clear_read_only(to);
    Status placed = retry_while_held(to, [&] { return rename_replace(temporary, to); }, timings_);
    if (!placed) {
      (void)remove_path(temporary);
      // Held by a program that could not be stopped, it still counts when it is already right.
      if (!same_content(from, to)) note(to, placed.error());
    }
    heartbeat();
  }

  void restore_folder(const PendingFolder& folder, std::vector<PendingFolder>& pending) {
    if (!prepare_folder(folder.app)) return;
    Result<std::vector<DirEntry>> entries = list_directory(folder.backup);
    if (!entries) {
      note(folder.app, entries.error());
      return;
    }
    // The files first, each replaced in place; then what the backup does not hold; then the
    // subfolders, in listing order.
    std::unordered_set<std::string> kept;
    std::vector<PendingFolder> subfolders;
    for (const DirEntry& entry : *entries) {
      kept.insert(name_key(entry.name));
      const fs::path from = folder.backup / entry.name;
      const fs::path to = folder.app / entry.name;
      if (entry.status.is_link) {
        note(to, Error{"symbolic links are not supported: " + path_to_text(from)});
      } else if (entry.status.is_directory) {
        subfolders.push_back(PendingFolder{from, to, false, relative_of(folder, entry.name)});
      } else {
        restore_file(from, to);
      }
    }
    transaction_checkpoint("folder restored");
    if (remove_extras_) remove_extras(folder, kept);
    pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                   std::make_move_iterator(subfolders.rend()));
    if (Result<std::optional<std::uint32_t>> bits = permission_bits(folder.backup); bits && *bits) {
      modes_.emplace_back(folder.app, **bits);
    }
  }

  // The path of `name` in `folder` relative to the app root.
  static std::string relative_of(const PendingFolder& folder, const fs::path& name) {
    return folder.relative.empty() ? path_to_text(name) : folder.relative + "/" + path_to_text(name);
  }

  // Removes the entries of an app-root folder that its backup does not hold (the inbox at
  // the top, special files and the files the update left in place excepted).
  void remove_extras(const PendingFolder& folder, const std::unordered_set<std::string>& kept) {
    Result<std::vector<DirEntry>> entries = list_directory(folder.app);
    if (!entries) {
      note(folder.app, entries.error());
      return;
    }
    for (const DirEntry& entry : *entries) {
      if (folder.top && is_inbox_name(entry.name)) continue;
      if (kept.contains(name_key(entry.name))) continue;
      // The backup leaves FIFOs and sockets out; the app that made one still expects it.
      if (entry.status.is_special) continue;
      if (!entry.status.is_directory && left_.contains(relative_of(folder, entry.name))) continue;
      (void)remove_entry(folder.app / entry.name, entry.status);
    }
  }

  const AgentTimings& timings_;
  const LeftInPlace& left_;
  const bool remove_extras_;
  std::vector<CopyFailure> failures_;
  std::vector<std::pair<fs::path, std::uint32_t>> modes_;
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
  Result<LeftInPlace> left_in_place = read_left_in_place(backup_dir);
  if (!left_in_place) {
    // Without the list, any file the backup lacks may be one the update left in place.
    append_log("[rollback] " + left_in_place.error().message +
               "; the backup's files are put back and nothing else is removed");
    report.nothing_removed = left_in_place.error();
    left_in_place = LeftInPlace{};
  }

  Restore restore(timings, *left_in_place, /*remove_extras=*/!report.nothing_removed);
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
  append_log("[rollback] previous app files restored");
  return report;
}

Status rollback_app_files(const fs::path& app_dir, const fs::path& backup_dir, const AgentTimings& timings) {
  RETURN_IF_ERROR(restore_backup(app_dir, backup_dir, timings));
  return {};
}

}  // namespace brisvane
