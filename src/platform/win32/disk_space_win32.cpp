// Volume free space on Windows: GetDiskFreeSpaceExW for the space; the volume's root path for
// its name, and the first of its serial number, its volume name and its root path that the
// system tells for its identity.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

#include "platform/disk_space.h"
#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"

namespace brisvane {
namespace {

using win32::UniqueHandle;

// The root path of the volume holding `folder` ("C:\", "\\server\share\", a mounted folder),
// else the root of the path as written: the name the volume is shown by.
std::wstring volume_root(const std::filesystem::path& folder) {
  const std::wstring name = win32::extended_length_path(folder);
  // The root path is never longer than the path it is taken from, plus a trailing backslash.
  std::wstring root(std::max<std::size_t>(name.size() + 2, MAX_PATH + 1), L'\0');
  if (GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    root.resize(root.find(L'\0'));
    return root;
  }
  std::wstring written = folder.root_path().native();
  return written.empty() ? folder.native() : written;
}

// The serial number of the volume that holds `folder`, from a handle of the folder itself
// (links followed, as the space query follows them). Answered where GetVolumeInformationW is
// not: a drive mapped without volume information has a file system that still describes its
// files. Nothing when the system does not tell, or tells 0: a drive without volume information
// may answer so.
std::optional<DWORD> volume_serial(const std::filesystem::path& folder) {
  UniqueHandle handle(CreateFileW(win32::extended_length_path(folder).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info) || info.dwVolumeSerialNumber == 0) return std::nullopt;
  return info.dwVolumeSerialNumber;
}

// "\\?\Volume{...}\" of the volume mounted at `root`; nothing for a network share, a mapped
// or substituted drive.
std::optional<std::wstring> volume_name(const std::wstring& root) {
  // A volume name is 49 characters with its trailing backslash; the call takes 50 and more.
  wchar_t name[64] = {};
  if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, static_cast<DWORD>(std::size(name)))) {
    return std::nullopt;
  }
  return std::wstring(name);
}

// The identity of the volume; each kind carries its own prefix, so that keys of two kinds never
// compare equal.
std::string volume_key(const std::filesystem::path& folder, const std::wstring& root) {
  // A test plays a volume that the system cannot describe by failing these queries.
  const bool describable = injected_file_fault(FileOperation::DescribeVolume, folder).has_value();
  if (describable) {
    if (const std::optional<DWORD> serial = volume_serial(folder)) {
      char text[16];
      std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(*serial));
      return std::string("serial:") + text;
    }
    if (const std::optional<std::wstring> name = volume_name(root)) return "name:" + win32::from_wide(*name);
  }
  return "root:" + win32::from_wide(root);
}

}  // namespace

Result<VolumeSpace> volume_space(const std::filesystem::path& folder) {
  // As people and the mount point queries know it, without the extended-length prefix.
  const std::wstring root = win32::shown_path(volume_root(folder)).native();
  VolumeSpace space;
  space.display_name = path_to_text(std::filesystem::path(root));

  // Asked of the folder itself (which must therefore exist), ending in a backslash as a
  // network share's path must.
  if (Status injected = injected_file_fault(FileOperation::MeasureSpace, folder); !injected) {
    return cannot_measure_free_space(space.display_name, injected.error());
  }
  std::wstring directory = win32::extended_length_path(folder);
  if (!directory.empty() && directory.back() != L'\\') directory.push_back(L'\\');
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) {
    return cannot_measure_free_space(space.display_name, last_system_error());
  }
  space.free_bytes = available.QuadPart;
  space.volume_key = volume_key(folder, root);
  return injected_volume_space(folder, std::move(space));
}

}  // namespace brisvane
