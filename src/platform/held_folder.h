// Folders held open for the length of a task, hard links, and whether two folders share a mount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "platform/file_system.h"

namespace brisvane {

// A folder held open for as long as the object lives, and a path through which this very
// folder is reached, whatever is done to its name meanwhile: on Linux "/proc/self/fd/{n}",
// through the open descriptor (renaming the folder, or planting another under its name, changes
// nothing that is reached through it); on Windows the folder's own path, since the folder is
// held without delete sharing and so can be neither renamed nor removed, nor any folder above
// it, while it is held. Where neither is available (no /proc), the folder's own path, and
// pinned() says false.
class HeldFolder {
 public:
  // Opens the folder `folder`, never following a link or junction at its name. Fails with the
  // system's error text, "the folder {path} is a link", or "{path} is not a folder".
  static Result<HeldFolder> open(const std::filesystem::path& folder);

  HeldFolder(HeldFolder&&) noexcept;
  HeldFolder& operator=(HeldFolder&&) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // The path through which the held folder is reached.
  const std::filesystem::path& path() const { return path_; }
  // The folder's name when it was opened, for messages and records.
  const std::filesystem::path& named() const { return named_; }
  // Whether path() reaches the held folder whatever happens to its name.
  bool pinned() const { return pinned_; }
  FileIdentity identity() const { return identity_; }

  // The checks of check_private_folder, made on the held folder itself (POSIX: its owner
  // must be this user; access it grants group or others is taken away). Fails as that does,
  // naming named().
  Status check_private() const;

 private:
  HeldFolder() = default;
  // Closes a handle this class opened (close / CloseHandle).
  static void close_handle(std::intptr_t handle);
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
  std::filesystem::path named_;
  bool pinned_ = false;
  FileIdentity identity_;
};

// `path` as its folder is named: a path reached through a held folder ("/proc/self/fd/{n}/...")
// with the folder's own path in front, for messages and records; any other path as it is.
std::filesystem::path path_as_named(const std::filesystem::path& path);

// Gives the file `existing` the second name `link` on the same volume (link / CreateHardLinkW);
// `link` must not exist. Fails with the system's error text, of kind AlreadyExists when
// something stands at `link`; a volume without hard links (FAT) fails too.
Status link_file(const std::filesystem::path& existing, const std::filesystem::path& link);

// Whether a file can be renamed from the folder `a` into the folder `b`: both on one volume,
// and on Linux also under one mount (a bind mount of the same volume refuses renames across
// it). Fails with the system's error text when either cannot be examined.
Result<bool> on_same_mount(const std::filesystem::path& a, const std::filesystem::path& b);

// Gives the file `path`, renamed in from another folder, the access its new folder passes on to
// new files, in place of what it brought along (Windows; a file keeps its access list when it
// is renamed). Nothing to do on POSIX, where a file's own mode bits travel with it by design.
Status inherit_folder_access(const std::filesystem::path& path);

}  // namespace brisvane
