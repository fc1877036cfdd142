// Held folders through a handle without delete sharing, hard links with CreateHardLinkW, and
// mounts compared by volume serial number.
#include "platform/held_folder.h"

#include <string>
#include <utility>

#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"
#include "platform/windows_path_rules.h"

#include <aclapi.h>

namespace brisvane {

using win32::extended_length_path;

Result<HeldFolder> HeldFolder::open(const std::filesystem::path& folder) {
  const DWORD attributes = GetFileAttributesW(extended_length_path(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_system_error());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return make_error("the folder " + path_to_text(folder) + " is a link");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(path_to_text(folder) + " is not a folder");
  // Without FILE_SHARE_DELETE nobody may open the folder to rename or remove it (nor a folder
  // above it) while this handle is open, so its path keeps leading to it.
  HANDLE handle = CreateFileW(extended_length_path(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_system_error());
  HeldFolder held;
  held.handle_ = reinterpret_cast<std::intptr_t>(handle);
  held.path_ = folder;
  held.named_ = folder;
  held.pinned_ = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::unexpected(last_system_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return make_error("the folder " + path_to_text(folder) + " is a link");
  }
  held.identity_ = FileIdentity{info.dwVolumeSerialNumber,
                                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return held;
}

Status HeldFolder::check_private() const { return check_private_folder(path_); }

void HeldFolder::close_handle(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::filesystem::path path_as_named(const std::filesystem::path& path) { return path; }

Status link_file(const std::filesystem::path& existing, const std::filesystem::path& link) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Link, existing, link));
  if (!CreateHardLinkW(extended_length_path(link).c_str(), extended_length_path(existing).c_str(), nullptr)) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Result<bool> on_same_mount(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A folder where another volume is mounted has that volume's serial number.
  ASSIGN_OR_RETURN(const FileIdentity first, file_identity(a));
  ASSIGN_OR_RETURN(const FileIdentity second, file_identity(b));
  return first.volume == second.volume;
}

Status inherit_folder_access(const std::filesystem::path& path) {
  // An empty list that is not protected: the file keeps only what its folder passes on.
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) return std::unexpected(last_system_error());
  std::wstring name = extended_length_path(path);
  const DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &empty, nullptr);
  if (error != ERROR_SUCCESS) return std::unexpected(system_error(static_cast<int>(error)));
  return {};
}

}  // namespace brisvane
