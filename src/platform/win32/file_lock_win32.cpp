// Lock files held through their sharing mode: opened for writing and deletion and shared for
// reading only, a file cannot be opened for writing by anyone else, nor renamed or deleted,
// until the handle closes, which the system does when the holder ends.
#include "platform/file_lock.h"

#include <algorithm>

#include "platform/file_faults.h"
#include "platform/system_error.h"
#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"

namespace brisvane {

using win32::extended_length_path;

namespace {

using win32::UniqueHandle;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The holder shares the file for reading only, so others may read its record.
constexpr DWORD HOLDER_SHARE = FILE_SHARE_READ;
// The entry itself is opened, never what a link or junction points to.
constexpr DWORD HOLDER_FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

bool non_regular_attributes(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0;
}

// Whether something that is not a regular file stands at `path` itself.
bool non_regular_entry_at(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(extended_length_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && non_regular_attributes(attributes);
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

void FileLock::close() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  handle_ = -1;
}

Status FileLock::replace_content(std::string_view bytes) {
  if (handle_ == -1) return std::unexpected(system_error(ERROR_INVALID_HANDLE));
  const HANDLE handle = as_handle(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    return std::unexpected(last_system_error());
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_system_error());
    bytes.remove_prefix(written);
  }
  return {};
}

Status FileLock::remove() {
  if (handle_ == -1) return {};
  const HANDLE handle = as_handle(handle_);
  Status removed;
  // A read-only file cannot be deleted; the holder may take the attribute away.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  // Deleted through the handle: this very file goes when the handle closes, whatever its name.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    removed = std::unexpected(last_system_error());
  }
  close();
  return removed;
}

Result<FileLockAttempt> try_lock_file(const std::filesystem::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Create, path));
  bool writable = true;
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  HOLDER_SHARE, nullptr, OPEN_ALWAYS, HOLDER_FLAGS, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return FileLockAttempt{LockFound::HeldElsewhere, std::nullopt};
    if (non_regular_entry_at(path)) return FileLockAttempt{LockFound::NotRegularFile, std::nullopt};
    // A file marked read-only (or one this user may not write) can still be held by opening it
    // for reading and deletion with the same sharing.
    if (error == ERROR_ACCESS_DENIED) {
      handle.reset(CreateFileW(extended_length_path(path).c_str(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                               HOLDER_SHARE, nullptr, OPEN_EXISTING, HOLDER_FLAGS, nullptr));
      if (!handle.valid() && GetLastError() == ERROR_SHARING_VIOLATION) {
        return FileLockAttempt{LockFound::HeldElsewhere, std::nullopt};
      }
    }
    if (!handle.valid()) return std::unexpected(system_error(static_cast<int>(error)));
    writable = false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_system_error());
  if (GetFileType(handle.get()) != FILE_TYPE_DISK || non_regular_attributes(info.dwFileAttributes)) {
    return FileLockAttempt{LockFound::NotRegularFile, std::nullopt};
  }
  const FileIdentity identity{info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return FileLockAttempt{LockFound::Taken,
                         FileLock(reinterpret_cast<std::intptr_t>(handle.release()), path, identity, writable)};
}

bool file_lock_is_held(const std::filesystem::path& path) {
  // Asking for write access while sharing everything conflicts only with a holder's sharing.
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !handle.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

Status remove_non_regular_entry(const std::filesystem::path& path) {
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    // Nothing there, or a holder's lock file, which is regular: nothing to remove.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_SHARING_VIOLATION) return {};
    return std::unexpected(system_error(static_cast<int>(error)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_system_error());
  if (GetFileType(handle.get()) == FILE_TYPE_DISK && !non_regular_attributes(info.dwFileAttributes)) return {};
  // Deleted through the handle, so only the entry looked at goes, whatever stands at its name.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return std::unexpected(last_system_error());
  }
  return {};
}

}  // namespace brisvane
