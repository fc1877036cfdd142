// Volume free space on POSIX: statvfs for the space; the device number for the identity and
// the highest ancestor on that device for the name.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/disk_space.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"

namespace brisvane {
namespace {

struct VolumeDescription {
  dev_t device = 0;
  fs::path mount_point;
};

// The device of `folder`, resolved as `resolved`, and its mount point: the highest ancestor
// still on the same device. Nothing when the folder cannot be examined.
std::optional<VolumeDescription> describe_volume(const fs::path& folder, const fs::path& resolved) {
  // A test plays a volume that the system cannot describe by failing this query.
  if (!injected_file_fault(FileOperation::DescribeVolume, folder)) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return std::nullopt;
  // The walk ends at the root: each step removes one element of the resolved path.
  fs::path mount_point = resolved;
  for (;;) {
    fs::path parent = mount_point.parent_path();
    if (parent.empty() || parent == mount_point) break;
    struct stat parent_info {};
    if (::stat(parent.c_str(), &parent_info) != 0 || parent_info.st_dev != info.st_dev) break;
    mount_point = std::move(parent);
  }
  return VolumeDescription{info.st_dev, std::move(mount_point)};
}

}  // namespace

Result<VolumeSpace> volume_space(const fs::path& folder) {
  VolumeSpace space;
  space.display_name = path_to_text(folder);
  // Resolved first, so that the mount point is found along the real path, not along links.
  Result<fs::path> resolved = canonical_path(folder);
  if (!resolved) return cannot_measure_free_space(space.display_name, resolved.error());
  if (const std::optional<VolumeDescription> volume = describe_volume(folder, *resolved)) {
    space.volume_key = "device:" + std::to_string(static_cast<std::uint64_t>(volume->device));
    space.display_name = path_to_text(volume->mount_point);
  } else {
    space.volume_key = "path:" + path_to_text(*resolved);
    space.display_name = path_to_text(*resolved);
  }

  if (Status injected = injected_file_fault(FileOperation::MeasureSpace, folder); !injected) {
    return cannot_measure_free_space(space.display_name, injected.error());
  }
  struct statvfs volume {};
  int rc = 0;
  do {
    rc = ::statvfs(resolved->c_str(), &volume);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return cannot_measure_free_space(space.display_name, last_system_error());
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail),
                             static_cast<std::uint64_t>(volume.f_frsize), &space.free_bytes)) {
    space.free_bytes = UINT64_MAX;
  }
  return injected_volume_space(folder, std::move(space));
}

}  // namespace brisvane
