// Whether the agent may change every folder of the app root that an update writes into.
#include "transaction/writable_folders.h"

#include <set>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/relative_path.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/preserved_paths.h"
#include "transaction/folder_modes.h"
#include "transaction/left_in_place.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// The folders to probe, each once, in the order they were first named.
class FolderList {
 public:
  void add(const fs::path& folder) {
    if (seen_.insert(folder).second) folders_.push_back(folder);
  }
  // `root` and every folder below it, when `root` is a folder and not a link: removing a
  // tree removes the entries of each. Folders wait on an explicit stack, so depth costs no
  // call stack, and links are never entered, so the walk ends.
  void add_tree(const fs::path& root) {
    Result<FileStatus> status = file_status(root, /*follow_links=*/false);
    if (!status || status->is_link || !status->is_directory) return;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      const fs::path folder = std::move(pending.back());
      pending.pop_back();
      add(folder);
      Result<std::vector<DirEntry>> entries = list_directory(folder);
      // An unlistable folder is probed all the same; the probe tells what the agent may do.
      if (!entries) continue;
      for (const DirEntry& entry : *entries) {
        if (entry.status.is_directory && !entry.status.is_link) pending.push_back(folder / entry.name);
      }
    }
  }
  const std::vector<fs::path>& folders() const { return folders_; }

 private:
  std::vector<fs::path> folders_;
  std::set<fs::path> seen_;
};

// The nearest path of `folder` that exists (links not followed), never above `app_dir`: where
// the apply creates what is missing.
fs::path nearest_existing(const fs::path& folder, const fs::path& app_dir) {
  fs::path at = folder;
  while (!file_status(at, /*follow_links=*/false) && at != app_dir && at.has_relative_path() &&
         at.parent_path() != at) {
    at = at.parent_path();
  }
  return at;
}

// Creates the probe file in `folder` as a new file and removes it. A leftover of this pid
// (a check killed half-way) goes first.
Status probe(const fs::path& folder) {
  const fs::path file = folder / path_from_text(std::string(WRITE_PROBE_PREFIX) + std::to_string(current_pid()));
  Status created = create_new_file(file, "");
  if (!created && created.error().kind == ErrorKind::AlreadyExists && delete_file(file)) {
    created = create_new_file(file, "");
  }
  RETURN_IF_ERROR(created);
  return delete_file(file);
}

}  // namespace

Status check_folders_writable(const UpdateManifest& manifest, const fs::path& app_dir) {
  const PreservedPaths preserved(manifest.preserve);
  const LeftInPlace left = left_in_place_by(manifest);
  AppPaths paths(app_dir);
  FolderList list;
  for (const ManifestFile& file : manifest.files) {
    if (left.contains(file.path)) continue;
    const fs::path target = paths.resolve(file.path);
    if (preserved.covers(path_key(file.path)) && path_exists(target)) continue;
    list.add(nearest_existing(target.parent_path(), app_dir));
    list.add_tree(target);
  }
  for (const std::string& entry : manifest.delete_paths) {
    const fs::path doomed = paths.resolve(entry);
    if (!file_status(doomed, /*follow_links=*/false)) continue;
    list.add(doomed.parent_path());
    list.add_tree(doomed);
  }
  OpenedFolders opened;
  for (const fs::path& folder : list.folders()) {
    // Should opening it fail, the probe says why.
    (void)opened.open_up(folder, app_dir);
    if (Status written = probe(folder); !written) {
      return prefix_error("cannot write into the folder " + path_to_text(folder) + ": ", written.error());
    }
  }
  return {};
}

}  // namespace brisvane
