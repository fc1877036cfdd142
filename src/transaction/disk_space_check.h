// The free-space check made before an update changes anything, so that the staging cannot run
// the volume full half-way through.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// Room kept free on each volume beyond the bytes an update writes (16 MiB): the records, the
// log, and what the file system itself needs for the new entries.
inline constexpr std::uint64_t DISK_SPACE_MARGIN = std::uint64_t{16} * 1024 * 1024;

// Succeeds when the volume of `work_dir` (where the package is staged: the app root's own, in
// its inbox) can hold the staged files, the inventory's total size, plus DISK_SPACE_MARGIN.
// Nothing else needs room: the staged files are renamed into place, and what they replace is
// renamed into the backup, which also keeps a second name of each file the update leaves in
// place. The files a delta package leaves in place are not staged and do not count. Should
// `app_dir` lie on another volume all the same, that volume must keep DISK_SPACE_MARGIN free.
// Sums that would overflow count as the largest value. Both folders must exist. Fails with
// "not enough free disk space on {volume}: {needed} bytes needed, {free} bytes free" (kind
// NoSpace), or with volume_space's "cannot measure the free space of {volume}: {error}" (kind
// Other, whatever the system's error was: a volume that cannot be measured is not known to be
// full). Changes nothing on disk.
Status check_disk_space(const UpdateManifest& manifest, const std::filesystem::path& app_dir,
                        const std::filesystem::path& work_dir);

}  // namespace brisvane
