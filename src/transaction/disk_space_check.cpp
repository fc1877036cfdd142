// The free-space check before extraction: what the update needs on each volume against
// what the volume has.
#include "transaction/disk_space_check.h"

#include <limits>
#include <string>

#include "platform/disk_space.h"
#include "platform/file_system.h"
#include "transaction/left_in_place.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// The bytes of the inventory the update stages.
std::uint64_t staged_size(const UpdateManifest& manifest) {
  const LeftInPlace left = left_in_place_by(manifest);
  std::uint64_t total = 0;
  for (const ManifestFile& file : manifest.files) {
    if (!left.contains(file.path)) total = saturating_add(total, file.size);
  }
  return total;
}

Status check_volume(const VolumeSpace& volume, std::uint64_t needed) {
  if (volume.free_bytes >= needed) return {};
  return std::unexpected(Error{"not enough free disk space on " + volume.display_name + ": " +
                                   std::to_string(needed) + " bytes needed, " +
                                   std::to_string(volume.free_bytes) + " bytes free",
                               ErrorKind::NoSpace});
}

// The volume of `folder`; a failure to measure it is no shortage, whatever the system's error.
Result<VolumeSpace> measured_volume(const fs::path& folder) {
  Result<VolumeSpace> volume = volume_space(folder);
  if (!volume) return std::unexpected(Error{volume.error().message, ErrorKind::Other});
  return volume;
}

}  // namespace

Status check_disk_space(const UpdateManifest& manifest, const fs::path& app_dir, const fs::path& work_dir) {
  ASSIGN_OR_RETURN(const VolumeSpace work_volume, measured_volume(work_dir));
  ASSIGN_OR_RETURN(const VolumeSpace app_volume, measured_volume(app_dir));
  RETURN_IF_ERROR(check_volume(work_volume, saturating_add(staged_size(manifest), DISK_SPACE_MARGIN)));
  if (app_volume.volume_key == work_volume.volume_key) return {};
  return check_volume(app_volume, DISK_SPACE_MARGIN);
}

}  // namespace brisvane
