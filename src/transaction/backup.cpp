// Backup of the app root: a recursive copy of the installation, the inbox and the files the
// update leaves in place left out.
#include "transaction/backup.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "base/path_ops.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "text/unicode.h"
#include "transaction/left_in_place.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// One folder still to copy. Folders wait on an explicit stack rather than the call stack, so
// a deep tree cannot exhaust it.
struct PendingFolder {
  fs::path source;
  fs::path destination;
  bool skip_inbox = false;
  std::string relative;  // below the top, pieces joined by "/"
};

Error link_error(const fs::path& path) {
  return Error{"symbolic links are not supported: " + path_to_text(path)};
}

// The identities of the folders a copy must never descend into: the destination, and
// `holder` (the folder that holds it) when given. Taken once the destination exists; those
// that cannot be examined are left out.
std::vector<FileIdentity> excluded_folders(const fs::path& destination, const fs::path* holder) {
  std::vector<FileIdentity> identities;
  for (const fs::path* folder : {&destination, holder}) {
    if (folder == nullptr) continue;
    if (Result<FileIdentity> identity = file_identity(*folder)) identities.push_back(*identity);
  }
  return identities;
}

bool is_one_of(const fs::path& folder, const std::vector<FileIdentity>& identities) {
  if (identities.empty()) return false;
  Result<FileIdentity> identity = file_identity(folder);
  return identity && std::find(identities.begin(), identities.end(), *identity) != identities.end();
}

// Copies the tree; the first error ends the copy and is returned, naming what was being done
// and to which path. Each copied folder takes its source's permission bits once its entries
// are in, so a folder the app holds read-only is copied whole and kept read-only. A
// destination inside the source (or the folder `holder` that holds it) is never copied: the
// copy would grow inside itself until the paths grow too long. The files `left` names are not
// copied; their folders are.
Status copy_folders(const fs::path& source, const fs::path& destination, bool skip_inbox,
                    const fs::path* holder = nullptr, const LeftInPlace& left = {}) {
  auto named = [](std::string_view what, const fs::path& path, const Error& error) {
    return std::unexpected(Error{std::string(what) + " " + path_to_text(path) + ": " + error.message, error.kind});
  };
  std::vector<std::pair<fs::path, std::uint32_t>> modes;
  std::vector<PendingFolder> pending{{source, destination, skip_inbox, {}}};
  std::vector<FileIdentity> excluded;
  bool first = true;
  while (!pending.empty()) {
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    if (Status created = create_folders(folder.destination); !created) {
      return named("cannot create the folder", folder.destination, created.error());
    }
    if (first) excluded = excluded_folders(destination, holder);
    first = false;
    Result<std::vector<DirEntry>> entries = list_directory(folder.source);
    if (!entries) return named("cannot list", folder.source, entries.error());
    if (Result<std::optional<std::uint32_t>> bits = permission_bits(folder.source); bits && *bits) {
      modes.emplace_back(folder.destination, **bits);
    }
    // Reversed onto the stack, so subfolders are visited in listing order.
    const std::size_t first_subfolder = pending.size();
    for (const DirEntry& entry : *entries) {
      if (folder.skip_inbox && is_inbox_name(entry.name)) continue;
      const fs::path from = folder.source / entry.name;
      const fs::path to = folder.destination / entry.name;
      if (entry.status.is_link) return std::unexpected(link_error(from));
      std::string relative;
      if (!left.empty()) {
        relative = folder.relative.empty() ? path_to_text(entry.name) : folder.relative + "/" + path_to_text(entry.name);
      }
      if (entry.status.is_directory) {
        if (is_one_of(from, excluded)) continue;
        pending.push_back(PendingFolder{from, to, false, std::move(relative)});
        continue;
      }
      if (!left.empty() && left.contains(relative)) continue;
      // A FIFO or socket that the app keeps in its folder has no content to save, and opening
      // one could wait forever; the app makes it again when it needs it.
      if (entry.status.is_special) {
        append_log("[backup] skipped special file " + path_to_text(from));
        continue;
      }
      if (Status copied = copy_file_to(from, to); !copied) return named("cannot copy", from, copied.error());
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_subfolder), pending.end());
  }
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    if (Status set = set_permissions(it->first, it->second); !set) {
      return named("cannot set the permissions of", it->first, set.error());
    }
  }
  return {};
}

}  // namespace

Status copy_tree(const fs::path& source, const fs::path& destination, bool skip_inbox) {
  return copy_folders(source, destination, skip_inbox);
}

Status backup_app_files(const fs::path& app_dir, const fs::path& backup_dir, const LeftInPlace& left) {
  RETURN_IF_ERROR(remove_path(backup_dir));
  // The record goes before the copy and comes back after it: a backup is only ever taken
  // for less than the whole app root when the record says so.
  RETURN_IF_ERROR(write_left_in_place(backup_dir, LeftInPlace{}));
  RETURN_IF_ERROR(create_folders(backup_dir));
  const fs::path workspace = backup_dir.parent_path();
  RETURN_IF_ERROR(copy_folders(app_dir, backup_dir, /*skip_inbox=*/true, &workspace, left));
  return write_left_in_place(backup_dir, left);
}

}  // namespace brisvane
