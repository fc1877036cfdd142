// Free space of the volume that holds a folder, and which volume that is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brisvane {

struct VolumeSpace {
  // Bytes this user may still write there (quotas and reserved blocks already taken off).
  std::uint64_t free_bytes = 0;
  // Equal for two folders on the same volume, as far as the system tells: on POSIX the device
  // number; on Windows the volume serial number, else the volume's name ("\\?\Volume{...}\"),
  // else its root path; on POSIX the folder itself when the device cannot be examined. A
  // fallback errs on the safe side: two folders of one volume may count as two volumes.
  std::string volume_key;
  // How the volume is shown to people: its mount point on POSIX ("/", "/home"), its root
  // path on Windows ("C:\"); the folder itself on POSIX when its volume cannot be described.
  std::string display_name;
};

// The volume holding `folder`, which must exist. The free space is all that must be
// measured: a volume the system can measure but not describe (a drive mapped without volume
// information) is still measured. Fails with "cannot measure the free space of {volume}:
// {error}", {volume} as display_name (the folder itself while that is not known yet), keeping
// the system error's kind.
Result<VolumeSpace> volume_space(const std::filesystem::path& folder);

// volume_space's failure: "cannot measure the free space of {volume}: {error}", with the
// error's kind. The one text of both implementations.
inline std::unexpected<Error> cannot_measure_free_space(std::string_view volume, const Error& error) {
  return prefix_error("cannot measure the free space of " + std::string(volume) + ": ", error);
}

}  // namespace brisvane
