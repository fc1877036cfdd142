// Installing the package's files into the app root and verifying them in place.
#include "transaction/apply_update.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "base/digest.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "intake/app_marker.h"
#include "intake/paired_work.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/held_folder.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/preserved_paths.h"
#include "records/update_result.h"
#include "transaction/checkpoint.h"
#include "transaction/durability.h"
#include "transaction/folder_modes.h"
#include "transaction/held_file_retry.h"
#include "transaction/left_in_place.h"
#include "ui/progress_window.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MOVED_ASIDE_SUFFIX = ".brisvane-old-";

// Whether the loop leaves `target` alone: a preserved path that exists, as spelt.
bool kept(const PreservedPaths& preserved, std::string_view key, const fs::path& target) {
  return preserved.covers(key) && path_exists(target);
}

// Checked before the first file changes, so that a refusal leaves the rollback nothing to
// lose: no folder holding a preserved path is replaced by a file or deleted. The manifest's
// validation refuses both already; this holds whatever manifest arrives.
Status check_preserved_paths(const UpdateManifest& manifest, AppPaths& paths, const PreservedPaths& preserved) {
  if (preserved.empty()) return {};
  for (const ManifestFile& file : manifest.files) {
    const std::string key = path_key(file.path);
    const fs::path target = paths.resolve(file.path);
    if (kept(preserved, key, target)) continue;
    if (preserved.holds_below(key) && is_folder(target)) {
      return make_error("cannot replace the folder " + path_to_text(target) +
                        " with a file: it holds preserved paths");
    }
  }
  for (const std::string& entry : manifest.delete_paths) {
    if (preserved.overlaps(path_key(entry))) {
      return make_error("cannot delete " + path_to_text(paths.resolve(entry)) + ": it overlaps a preserved path");
    }
  }
  return {};
}

// `target`'s last piece as text with `suffix` and this agent's pid appended, beside it.
fs::path sibling_with_pid(const fs::path& target, std::string_view suffix) {
  return target.parent_path() /
         path_from_text(path_to_text(target.filename()) + std::string(suffix) +
                        std::to_string(current_pid()));
}

// `step`, tried again while another program holds `path`, its error as "{what} {path}: {error}".
Status held_file_step(std::string_view what, const fs::path& path, const std::function<Status()>& step,
                      const AgentTimings& timings) {
  Status done = retry_while_held(path, step, timings);
  if (!done) return prefix_error(std::string(what) + " " + path_to_text(path) + ": ", done.error());
  return done;
}

// Folders known to exist, each created (or found) once.
class ReadyFolders {
 public:
  Status ensure(const fs::path& folder) {
    if (ready_.contains(folder.native())) return {};
    if (Status created = create_folders(folder); !created) {
      return prefix_error("cannot create the folder " + path_to_text(folder) + ": ", created.error());
    }
    ready_.insert(folder.native());
    return {};
  }

 private:
  std::unordered_set<fs::path::string_type> ready_;
};

// Moves whatever stands at `target` (a file, or a folder the new file replaces) to `aside`, in
// the backup: one rename, which needs no free space and keeps the old entry exactly as it was.
// Nothing there is no error. A program that runs can be renamed too, this agent's own included.
Status move_aside(const fs::path& target, const fs::path& aside, ReadyFolders& folders) {
  Status moved = rename_replace(target, aside);
  if (moved || moved.error().kind != ErrorKind::NotFound) return moved;
  // Nothing at the target, or no backup folder yet for an entry that is there after all.
  if (!file_status(target, /*follow_links=*/false)) return {};
  RETURN_IF_ERROR(folders.ensure(aside.parent_path()));
  return rename_replace(target, aside);
}

// Makes the folder that holds `target` (`spelt` below `app_dir`, its backup place below
// `backup_dir`). A file of the old version that stands where one of its folders belongs (a
// release that turned a file into a folder) is moved aside into the backup first.
Status make_parent(const fs::path& app_dir, const fs::path& spelt, const fs::path& backup_dir, ReadyFolders& folders,
                   const AgentTimings& timings) {
  const fs::path parent = (app_dir / spelt).parent_path();
  Status made = folders.ensure(parent);
  if (made) return made;
  fs::path at;
  for (auto piece = spelt.begin(); piece != spelt.end() && std::next(piece) != spelt.end(); ++piece) {
    at /= *piece;
    Result<FileStatus> status = file_status(app_dir / at, /*follow_links=*/false);
    if (!status) break;
    if (status->is_directory) continue;
    const fs::path in_the_way = app_dir / at;
    RETURN_IF_ERROR(held_file_step(
        "cannot replace", in_the_way, [&] { return move_aside(in_the_way, backup_dir / at, folders); }, timings));
    return folders.ensure(parent);
  }
  return made;
}

// Installs the staged file `staged` at `target` (`app_dir` / `spelt`): what stands there is
// moved aside to the same place below `backup_dir`, then the staged file is renamed into
// place. No byte is copied. With `mark`, the moment between the two renames is a checkpoint.
Status install_file(const fs::path& staged, const fs::path& app_dir, const fs::path& spelt, const fs::path& backup_dir,
                    ReadyFolders& folders, bool mark, const AgentTimings& timings) {
  const fs::path target = app_dir / spelt;
  const fs::path aside = backup_dir / spelt;
  if (spelt.filename().empty()) return make_error("destination has no file name");
  RETURN_IF_ERROR(make_parent(app_dir, spelt, backup_dir, folders, timings));
  RETURN_IF_ERROR(held_file_step("cannot replace", target, [&] { return move_aside(target, aside, folders); }, timings));
  if (mark) transaction_checkpoint("file moved aside");
  RETURN_IF_ERROR(held_file_step("cannot replace", target, [&] { return rename_replace(staged, target); }, timings));
  // A file renamed in from the workspace keeps the workspace's private access on Windows; it
  // takes the app root's, as a file written there would.
  if (Status adopted = inherit_folder_access(target); !adopted) {
    append_log("[files] cannot give " + path_to_text(target) + " the access of its folder: " + adopted.error().message);
  }
  return {};
}

std::uint8_t file_progress(std::size_t done, std::size_t total) {
  const std::uint64_t k = std::min(done, total);
  return static_cast<std::uint8_t>(36 + 48 * k / total);
}

// The installed file, opened once: its size from the open handle, then its digest through it.
Status verify_file(const ManifestFile& file, const fs::path& target) {
  const std::string size_mismatch = "installed file size mismatch: " + file.path;
  Result<File> opened = File::open_read(target);
  if (!opened) {
    Result<FileStatus> status = file_status(target);
    if (!status) return make_error("installed file is missing " + file.path + ": " + status.error().message);
    if (!status->is_regular) return make_error(size_mismatch);
    return std::unexpected(opened.error());
  }
  ASSIGN_OR_RETURN(const std::uint64_t size, opened->size());
  if (size != file.size) return make_error(size_mismatch);
  ASSIGN_OR_RETURN(const std::string digest, file_sha256(*opened));
  if (!same_digest(digest, file.sha256)) return make_error("installed file SHA-256 mismatch: " + file.path);
  return {};
}

Status verify_installation(const UpdateManifest& manifest, const fs::path& app_dir, AppPaths& paths,
                           const PreservedPaths& preserved) {
  // The targets are found first; the files are then read on two threads, and the failure
  // reported is the first in the manifest's order. Each target is kept as its native text: a
  // path object also holds a list of its pieces, several times the memory over many files.
  std::vector<std::pair<const ManifestFile*, fs::path::string_type>> targets;
  targets.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) {
    fs::path target = paths.resolve(file.path);
    if (kept(preserved, path_key(file.path), target)) continue;
    targets.emplace_back(&file, target.native());
  }
  RETURN_IF_ERROR(first_failure_on_two_threads(
      targets.size(), [&](std::size_t i) { return verify_file(*targets[i].first, fs::path(targets[i].second)); }));
  if (!is_file(paths.resolve(manifest.entry_exe)) || !is_file(paths.resolve(manifest.launcher_exe))) {
    return make_error("updated primary executable is missing");
  }
  ASSIGN_OR_RETURN(const ProductMarker marker, read_app_marker(app_dir));
  return check_installed_marker(marker, manifest);
}

// "{stem}" of a "{stem}.brisvane-old-{digits}" name, or nothing.
std::optional<std::string_view> moved_aside_stem(std::string_view name) {
  const std::size_t at = name.rfind(MOVED_ASIDE_SUFFIX);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = name.substr(at + MOVED_ASIDE_SUFFIX.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return name.substr(0, at);
}

}  // namespace

bool is_preserved(std::string_view key, const std::vector<std::string>& preserve) {
  return PreservedPaths(preserve).covers(key);
}

bool is_moved_aside_name(std::string_view name) { return moved_aside_stem(name).has_value(); }

fs::path moved_aside_path(const fs::path& target) { return sibling_with_pid(target, MOVED_ASIDE_SUFFIX); }

Status apply_update(const StageReporter& reporter, const UpdateManifest& manifest, const fs::path& payload_dir,
                    const fs::path& app_dir, const fs::path& backup_dir, const AgentTimings& timings) {
  reporter.report(UpdateStage::APPLYING, "正在复制和替换程序文件");
  // This program's own identity is taken now, while its file still has the name Windows keeps
  // reporting for it: it may be moved aside below, and is found by that identity afterwards.
  (void)is_running_image(app_dir);
  const PreservedPaths preserved(manifest.preserve);
  // Targets are found as the app root spells them, whatever letter case the package uses.
  AppPaths paths(app_dir);
  RETURN_IF_ERROR(check_preserved_paths(manifest, paths, preserved));
  // A delta package's unchanged files are the new version's already: they stay as they are.
  const LeftInPlace left = left_in_place_by(manifest);
  const std::size_t total = manifest.files.size();
  std::size_t done = 0;
  std::size_t installed = 0;
  ReadyFolders folders;
  // A folder the app keeps read-only is opened up while its files change, then put back.
  // (Should opening it fail, the write that follows reports why.)
  OpenedFolders opened;
  for (const ManifestFile& file : manifest.files) {
    const RelativePath rel = to_relative_path(file.path);
    const fs::path spelt = paths.resolve_relative(rel);
    const fs::path target = app_dir / spelt;
    if (kept(preserved, path_key(file.path), target)) {
      append_log("[preserve] " + file.path);
    } else if (!left.contains(file.path)) {
      (void)opened.open_up(target.parent_path(), app_dir);
      const bool mark = installed == 0 || done + 1 == total / 2;
      RETURN_IF_ERROR(install_file(join_relative(payload_dir, rel), app_dir, spelt, backup_dir, folders, mark, timings));
      ++installed;
    }
    ++done;
    if (done == 1 || done == total / 2) transaction_checkpoint("file renamed in");
    if (reporter.window) {
      show_progress(*reporter.window, file_progress(done, total), "正在替换程序文件",
                    "正在替换程序文件（" + std::to_string(done) + "/" + std::to_string(total) + "）");
    }
  }
  for (const std::string& entry : manifest.delete_paths) {
    const fs::path spelt = paths.resolve_relative(to_relative_path(entry));
    const fs::path doomed = app_dir / spelt;
    if (!file_status(doomed, /*follow_links=*/false)) {
      append_log("[delete] nothing to delete at " + entry);
      continue;
    }
    (void)opened.open_up(doomed.parent_path(), app_dir);
    // Deleted means moved aside: the backup keeps it for a rollback.
    RETURN_IF_ERROR(held_file_step(
        "cannot delete", doomed, [&] { return move_aside(doomed, backup_dir / spelt, folders); }, timings));
    append_log("[delete] " + entry);
    transaction_checkpoint("path deleted");
  }
  opened.put_back();
  RETURN_IF_ERROR(verify_installation(manifest, app_dir, paths, preserved));
  return flush_written_files(app_dir);
}

void release_running_image(const fs::path& backup_dir, const fs::path& app_dir, const fs::path& inbox,
                           const UpdateManifest& manifest) {
  const fs::path spelt = AppPaths(app_dir).resolve_relative(to_relative_path(manifest.updater_exe));
  const fs::path aside = backup_dir / spelt;
  if (!is_running_image(aside)) return;
  // Into the inbox, which is on the app root's volume (a rename) and which users never open,
  // rather than beside the launcher, where it would stand among the app's files.
  if (Status moved = rename_replace(aside, moved_aside_path(inbox / spelt.filename())); !moved) {
    append_log("[files] cannot move the running agent out of the backup: " + moved.error().message);
  }
}

void remove_moved_aside_images(const fs::path& app_dir, const UpdateManifest& manifest) {
  // The names (as path keys) that may have been moved aside, by folder.
  std::map<fs::path, std::unordered_set<std::string>> names_by_folder;
  AppPaths paths(app_dir);
  auto add = [&](const std::string& path) {
    const fs::path target = paths.resolve(path);
    if (target.filename().empty()) return;
    names_by_folder[target.parent_path()].insert(path_key(path_to_text(target.filename())));
  };
  for (const ManifestFile& file : manifest.files) add(file.path);
  add(manifest.updater_exe);
  // Where release_running_image puts the agent's program.
  if (const fs::path agent = paths.resolve(manifest.updater_exe); !agent.filename().empty()) {
    names_by_folder[paths.resolve(std::string(UPDATE_INBOX_NAME))].insert(path_key(path_to_text(agent.filename())));
  }
  for (const auto& [folder, names] : names_by_folder) {
    Result<std::vector<DirEntry>> entries = list_directory(folder);
    if (!entries) continue;
    for (const DirEntry& entry : *entries) {
      if (!entry.status.is_regular) continue;
      const std::string name = path_to_text(entry.name);
      const std::optional<std::string_view> stem = moved_aside_stem(name);
      if (!stem || !names.contains(path_key(*stem))) continue;
      // This run's own image is among them when it was moved aside: Windows refuses to delete
      // a running program (it goes at a later run), other systems let it go at once.
      (void)remove_path(folder / entry.name);
    }
  }
}

}  // namespace brisvane
