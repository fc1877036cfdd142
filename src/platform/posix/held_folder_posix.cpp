// Held folders through /proc/self/fd, hard links with link(2), mounts compared by statx's mount id.
#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "platform/system_error.h"

namespace brisvane {

// Holds the folder by descriptor and picks the path through which callers reach it: the /proc
// entry if it proves to lead to the same folder, otherwise the given name. A link as the last
// component is refused, while links in earlier components are followed.
Result<HeldFolder> HeldFolder::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the lstat below can overwrite errno. That lstat only serves to give a
    // clearer message for a link or a non-folder.
    const Error error = last_system_error();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return make_error("the folder " + path_to_text(folder) + " is a link");
      if (!S_ISDIR(info.st_mode)) return make_error(path_to_text(folder) + " is not a folder");
    }
    return std::unexpected(error);
  }
  HeldFolder held;
  held.handle_ = fd;
  held.named_ = folder;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_system_error());
  held.identity_ = FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  // The descriptor's entry in /proc leads to the open folder itself; it serves only when it
  // reaches that very folder (a /proc that is missing or foreign does not).
  const std::filesystem::path through = "/proc/self/fd/" + std::to_string(fd);
  struct stat reached {};
  // stat follows the /proc link, so equal device and inode numbers prove that it ends at the held
  // folder. Paths built on it keep reaching that folder even after it is renamed.
  if (::stat(through.c_str(), &reached) == 0 && reached.st_dev == info.st_dev && reached.st_ino == info.st_ino) {
    held.path_ = through;
    held.pinned_ = true;
  } else {
    held.path_ = folder;
  }
  return held;
}

// Works on the descriptor, so the folder checked is the one held, whatever stands at its name now.
// Despite being const it changes the folder on disk: any mode other than 0700 is set to 0700, for
// example 0755 or 02700.
Status HeldFolder::check_private() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::unexpected(last_system_error());
  if (info.st_uid != ::geteuid()) return make_error("the folder " + path_to_text(named_) + " belongs to another user");
  constexpr mode_t PRIVATE_MODE = 0700;
  if ((info.st_mode & 07777) != PRIVATE_MODE && ::fchmod(static_cast<int>(handle_), PRIVATE_MODE) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

void HeldFolder::close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

// Turns a path through a held descriptor back into a readable one: if descriptor 7 is open on
// /data/set, /proc/self/fd/7/a/b becomes /data/set/a/b. Other paths, and those whose descriptor
// link cannot be read, come back unchanged.
std::filesystem::path path_as_named(const std::filesystem::path& path) {
  const std::filesystem::path proc_fd = "/proc/self/fd";
  // Given both end iterators, mismatch stops at the shorter path, so a path such as /proc is not
  // read past its end. After a full match `rest` stands at the descriptor number.
  auto [end, rest] = std::mismatch(proc_fd.begin(), proc_fd.end(), path.begin(), path.end());
  if (end != proc_fd.end() || rest == path.end()) return path;
  std::error_code error;
  std::filesystem::path named = std::filesystem::read_symlink(proc_fd / *rest, error);
  if (error) return path;
  for (++rest; rest != path.end(); ++rest) named /= *rest;
  return named;
}

// link(2) fails with EEXIST when something already stands at `link`, so nothing is replaced.
Status link_file(const std::filesystem::path& existing, const std::filesystem::path& link) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Link, existing, link));
  if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(last_system_error());
  return {};
}

namespace {

// The mount id and device of `path`, links followed.
Result<std::pair<std::uint64_t, std::uint64_t>> mount_of(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return std::unexpected(last_system_error());
  // Major number in the upper half, minor in the lower: device 8:1 becomes 0x800000001.
  const std::uint64_t device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  // Kernels before 5.8 leave the mount id out: the device alone then decides.
  const std::uint64_t mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  return std::pair{mount, device};
}

}  // namespace

// Two mounts of one file system share the device but differ in mount id, and count as different:
// link and rename fail between them with EXDEV. Both paths must exist, or the error of the first
// that fails is returned.
Result<bool> on_same_mount(const std::filesystem::path& a, const std::filesystem::path& b) {
  ASSIGN_OR_RETURN(const auto first, mount_of(a));
  ASSIGN_OR_RETURN(const auto second, mount_of(b));
  return first == second;
}

// Succeeds without looking at the path, so even a missing one gives no error.
Status inherit_folder_access(const std::filesystem::path&) { return {}; }

}  // namespace brisvane
