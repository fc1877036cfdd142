// Free space of the volume that holds a folder, and which volume that is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace brisvane {

struct VolumeSpace {
  // Bytes this user may still write there (quotas and reserved blocks already taken off).
  std::uint64_t free_bytes = 0;
  // Equal for two folders on the same volume: the device number on POSIX, the volume serial
  // number on Windows.
  std::uint64_t volume_id = 0;
  // How the volume is shown to people: its mount point on POSIX ("/", "/home"), its root
  // path on Windows ("C:\").
  std::string display_name;
};

// The volume holding `folder`, which must exist. Fails, naming the folder (or the volume's
// root) and what could not be done, with the system's error text when the folder or its volume
// cannot be examined.
Result<VolumeSpace> volume_space(const std::filesystem::path& folder);

}  // namespace brisvane
