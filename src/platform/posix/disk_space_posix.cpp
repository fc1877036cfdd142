// Volume free space on POSIX: statvfs for the space, the device number for the identity.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>

#include "platform/disk_space.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"

namespace brisvane {

Result<VolumeSpace> volume_space(const fs::path& folder) {
  // Resolved first, so that the mount point is found along the real path, not along links.
  ASSIGN_OR_RETURN(fs::path resolved, canonical_path(folder));
  struct statvfs volume {};
  int rc = 0;
  do {
    rc = ::statvfs(resolved.c_str(), &volume);
  } while (rc != 0 && errno == EINTR);
  const std::string failed = "cannot read the free space of " + path_to_text(folder) + ": ";
  if (rc != 0) return prefix_error(failed, last_system_error());
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return prefix_error(failed, last_system_error());

  // The mount point is the highest ancestor still on the same device. The walk ends at the
  // root: each step removes one element of the resolved path.
  fs::path mount_point = resolved;
  for (;;) {
    fs::path parent = mount_point.parent_path();
    if (parent.empty() || parent == mount_point) break;
    struct stat parent_info {};
    if (::stat(parent.c_str(), &parent_info) != 0 || parent_info.st_dev != info.st_dev) break;
    mount_point = std::move(parent);
  }

  VolumeSpace space;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail),
                             static_cast<std::uint64_t>(volume.f_frsize), &space.free_bytes)) {
    space.free_bytes = UINT64_MAX;
  }
  space.volume_id = static_cast<std::uint64_t>(info.st_dev);
  space.display_name = path_to_text(mount_point);
  return injected_volume_space(folder, std::move(space));
}

}  // namespace brisvane
