// The free-space check before extraction: what the update needs on each volume against
// what the volume has.
#include "transaction/disk_space_check.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "platform/disk_space.h"
#include "platform/file_system.h"
#include "transaction/backup.h"
#include "transaction/left_in_place.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// The bytes of the inventory the update writes, and those of the files it leaves in place.
struct InventorySize {
  std::uint64_t written = 0;
  std::uint64_t left_in_place = 0;
};

InventorySize inventory_size(const UpdateManifest& manifest) {
  const LeftInPlace left = left_in_place_by(manifest);
  InventorySize total;
  for (const ManifestFile& file : manifest.files) {
    std::uint64_t& sum = left.contains(file.path) ? total.left_in_place : total.written;
    sum = saturating_add(sum, file.size);
  }
  return total;
}

// The bytes backup_app_files copies out of `app_dir`: every regular file below it but the
// top-level inbox. Links are skipped, not followed (the backup refuses them with its own
// message), so the walk covers each folder of the tree once and ends. Folders wait on an
// explicit stack, so depth costs no call stack.
Result<std::uint64_t> app_root_size(const fs::path& app_dir) {
  std::uint64_t total = 0;
  std::vector<std::pair<fs::path, bool>> pending{{app_dir, true}};
  while (!pending.empty()) {
    auto [folder, top_level] = std::move(pending.back());
    pending.pop_back();
    ASSIGN_OR_RETURN(std::vector<DirEntry> entries, list_directory(folder));
    for (DirEntry& entry : entries) {
      if (top_level && is_inbox_name(entry.name)) continue;
      if (entry.status.is_link) continue;
      if (entry.status.is_directory) {
        pending.emplace_back(folder / entry.name, false);
      } else {
        total = saturating_add(total, entry.size);
      }
    }
  }
  return total;
}

Status check_volume(const VolumeSpace& volume, std::uint64_t needed) {
  if (volume.free_bytes >= needed) return {};
  return make_error("not enough free disk space on " + volume.display_name + ": " +
                    std::to_string(needed) + " bytes needed, " + std::to_string(volume.free_bytes) +
                    " bytes free");
}

}  // namespace

Status check_disk_space(const UpdateManifest& manifest, const fs::path& app_dir, const fs::path& temp_dir) {
  ASSIGN_OR_RETURN(const VolumeSpace temp_volume, volume_space(temp_dir));
  ASSIGN_OR_RETURN(const VolumeSpace app_volume, volume_space(app_dir));
  ASSIGN_OR_RETURN(const std::uint64_t app_size, app_root_size(app_dir));
  const InventorySize sizes = inventory_size(manifest);
  const std::uint64_t inventory = sizes.written;
  // The backup leaves out what stays in place (installed with the sizes the manifest gives).
  const std::uint64_t backup_size = app_size - std::min(app_size, sizes.left_in_place);

  const std::uint64_t temp_needed = saturating_add(inventory, backup_size);
  const std::uint64_t app_needed = inventory;
  if (temp_volume.volume_id == app_volume.volume_id) {
    return check_volume(temp_volume, saturating_add(saturating_add(temp_needed, app_needed), DISK_SPACE_MARGIN));
  }
  RETURN_IF_ERROR(check_volume(temp_volume, saturating_add(temp_needed, DISK_SPACE_MARGIN)));
  return check_volume(app_volume, saturating_add(app_needed, DISK_SPACE_MARGIN));
}

}  // namespace brisvane
