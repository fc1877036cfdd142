// The free-space check made before an update changes anything, so that the copy, the backup
// and the rollback cannot run a volume full half-way through.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// Room kept free on each volume beyond the bytes an update writes (16 MiB): the records, the
// log, and what the file system itself needs for the new entries.
inline constexpr std::uint64_t DISK_SPACE_MARGIN = std::uint64_t{16} * 1024 * 1024;

// Succeeds when both volumes can hold what the update will write:
// - the volume of `temp_dir` (the extracted package and the backup): the inventory's total
//   size plus the size of the files in `app_dir` as the backup copies them (the top-level
//   inbox left out, links neither followed nor counted), plus DISK_SPACE_MARGIN;
// - the volume of `app_dir` (each new file beside the one it replaces): the inventory's total
//   size plus DISK_SPACE_MARGIN.
// The files a delta package leaves in place count in neither sum: they are neither staged,
// backed up nor replaced.
// When both folders are on one volume it must hold both amounts with one margin. Sums that
// would overflow count as the largest value. Both folders must exist.
// Fails with "not enough free disk space on {volume}: {needed} bytes needed, {free} bytes
// free" for the first volume that is short (the temporary folder's first), or with the error
// of examining a volume or listing a folder of `app_dir`. Changes nothing on disk.
Status check_disk_space(const UpdateManifest& manifest, const std::filesystem::path& app_dir,
                        const std::filesystem::path& temp_dir);

}  // namespace brisvane
