// Volume free space on Windows: GetDiskFreeSpaceExW for the space, the volume's root path
// and serial number for its name and identity.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/disk_space.h"
#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/win32/extended_length_path.h"

namespace brisvane {

Result<VolumeSpace> volume_space(const std::filesystem::path& folder) {
  const std::wstring name = win32::extended_length_path(folder);
  // The root path is never longer than the path it is taken from, plus a trailing backslash.
  std::wstring root(std::max<std::size_t>(name.size() + 2, MAX_PATH + 1), L'\0');
  if (!GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return prefix_error("cannot find the volume of " + path_to_text(folder) + ": ", last_system_error());
  }
  root.resize(root.find(L'\0'));

  // Asked of the folder itself (which must therefore exist), ending in a backslash as a
  // network share's path must.
  std::wstring directory = name;
  if (!directory.empty() && directory.back() != L'\\') directory.push_back(L'\\');
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) {
    return prefix_error("cannot read the free space of " + path_to_text(folder) + ": ", last_system_error());
  }
  const std::filesystem::path shown_root = win32::shown_path(root);
  DWORD serial = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return prefix_error("cannot read the volume information of " + path_to_text(shown_root) + ": ",
                        last_system_error());
  }

  VolumeSpace space;
  space.free_bytes = available.QuadPart;
  space.volume_id = serial;
  space.display_name = path_to_text(shown_root);
  return injected_volume_space(folder, std::move(space));
}

}  // namespace brisvane
