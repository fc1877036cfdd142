// File-system services over the Win32 wide-character API.
#include "platform/file_system.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/win32/file_time.h"
#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"
#include "platform/windows_path_rules.h"

#include <sddl.h>

namespace brisvane {

using win32::extended_length_path;

namespace {

using win32::UniqueHandle;

// Readers and appenders never stand in the way of another process renaming or deleting.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::uint64_t size_from(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

FileStatus status_from_attributes(DWORD attributes, DWORD reparse_tag, std::uint64_t size) {
  FileStatus status;
  if (is_link_reparse_point(attributes, reparse_tag)) {
    status.is_link = true;  // like lstat: a link is neither a folder nor a regular file
    return status;
  }
  status.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.is_special = !status.is_directory && (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
  status.is_regular = !status.is_directory && !status.is_special;
  if (status.is_regular) status.size = size;
  return status;
}

// CreateFileW of a file to read or write: the system's error, or not_a_regular_file when the
// handle is not a file on a disk. A device path (NUL, CON, a pipe) opens something whose
// reads may wait for another program or never end.
Result<UniqueHandle> open_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flags_and_attributes) {
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), access, share, nullptr, disposition,
                                  flags_and_attributes, nullptr));
  if (!handle.valid()) return std::unexpected(last_system_error());
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return std::unexpected(not_a_regular_file());
  return handle;
}

// The reparse tag of the entry itself, as a folder listing reports it. Paths that cannot be
// listed as a name (a trailing separator) ask the entry itself, without following it.
Result<DWORD> reparse_tag_of(const fs::path& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find =
      FindFirstFileExW(extended_length_path(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
  }
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!handle.valid() || !GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return std::unexpected(last_system_error());
  }
  return info.ReparseTag;
}

// Opens an existing file or folder for reading its metadata, following links.
Result<UniqueHandle> open_for_metadata(const fs::path& path) {
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::unexpected(last_system_error());
  return handle;
}

Status write_whole(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_system_error());
    bytes.remove_prefix(written);
  }
  return {};
}

Status write_new_file(const fs::path& path, DWORD share, DWORD disposition, std::string_view bytes,
                      bool durable = false) {
  ASSIGN_OR_RETURN(UniqueHandle handle, open_file(path, GENERIC_WRITE, share, disposition, FILE_ATTRIBUTE_NORMAL));
  RETURN_IF_ERROR(write_whole(handle.get(), bytes));
  if (durable && !FlushFileBuffers(handle.get())) return std::unexpected(last_system_error());
  if (!CloseHandle(handle.release())) return std::unexpected(last_system_error());
  return {};
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

const std::intptr_t NO_HANDLE = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

Result<std::uint64_t> file_position(HANDLE handle) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return std::unexpected(last_system_error());
  return static_cast<std::uint64_t>(position.QuadPart);
}

Status set_file_position(HANDLE handle, std::uint64_t position) {
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(handle, target, nullptr, FILE_BEGIN)) return std::unexpected(last_system_error());
  return {};
}

OVERLAPPED overlapped_at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

DWORD io_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// Files up to this size are copied by CopyFileExW, which finishes them within a fraction of a
// second. Larger ones are copied in chunks of our own with a heartbeat between: CopyFileExW
// need not call its progress routine (Wine's never does), and would block the window's thread.
constexpr std::uint64_t SYSTEM_COPY_LIMIT = 16u << 20;
constexpr DWORD COPY_CHUNK = 1u << 20;

// The attributes a copy takes over from its source, as CopyFileExW gives them.
constexpr DWORD COPIED_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Copies the open `source` of `size` bytes into the open `target` from their starts.
Status copy_content(HANDLE source, HANDLE target, std::uint64_t size) {
  // The whole length is claimed first: a full volume fails here rather than half-way, and the
  // file system can keep the content in one piece.
  RETURN_IF_ERROR(set_file_position(target, size));
  if (!SetEndOfFile(target)) return std::unexpected(last_system_error());
  RETURN_IF_ERROR(set_file_position(target, 0));
  const auto buffer = std::make_unique_for_overwrite<char[]>(COPY_CHUNK);
  // At most the length seen at the start is copied; no writer can change it while the
  // source is open without write sharing.
  for (std::uint64_t copied = 0; copied < size;) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(COPY_CHUNK, size - copied));
    DWORD count = 0;
    if (!ReadFile(source, buffer.get(), wanted, &count, nullptr)) return std::unexpected(last_system_error());
    if (count == 0) return std::unexpected(system_error(ERROR_HANDLE_EOF));
    RETURN_IF_ERROR(write_whole(target, std::string_view(buffer.get(), count)));
    copied += count;
    heartbeat();
  }
  return {};
}

// What CopyFileExW gives, done in chunks: the target is created or replaced, holds the
// source's bytes and last-write time, and takes its attributes once written (a read-only one
// could not be written). A failed copy removes the target.
Status copy_in_chunks(const fs::path& from, const fs::path& to) {
  ASSIGN_OR_RETURN(UniqueHandle source, open_file(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(source.get(), &info)) return std::unexpected(last_system_error());
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  UniqueHandle target(CreateFileW(extended_length_path(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!target.valid()) return std::unexpected(last_system_error());
  Status copied = copy_content(source.get(), target.get(), size);
  if (copied && !SetFileTime(target.get(), nullptr, nullptr, &info.ftLastWriteTime)) {
    copied = std::unexpected(last_system_error());
  }
  if (!CloseHandle(target.release()) && copied) copied = std::unexpected(last_system_error());
  const DWORD attributes = info.dwFileAttributes & COPIED_ATTRIBUTES;
  if (copied &&
      !SetFileAttributesW(extended_length_path(to).c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL)) {
    copied = std::unexpected(last_system_error());
  }
  if (!copied) {
    SetFileAttributesW(extended_length_path(to).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(extended_length_path(to).c_str());
  }
  return copied;
}

}  // namespace

Result<FileStatus> file_status(const fs::path& path, bool follow_links) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(extended_length_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(last_system_error());
  }
  const std::uint64_t size = size_from(data.nFileSizeHigh, data.nFileSizeLow);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return status_from_attributes(data.dwFileAttributes, 0, size);
  }
  if (!follow_links) {
    ASSIGN_OR_RETURN(DWORD tag, reparse_tag_of(path));
    return status_from_attributes(data.dwFileAttributes, tag, size);
  }
  // The attributes above are the link's own; opening the path reaches its target (and fails
  // for a link that points nowhere, as following it should).
  ASSIGN_OR_RETURN(UniqueHandle handle, open_for_metadata(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_system_error());
  return status_from_attributes(info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0,
                                size_from(info.nFileSizeHigh, info.nFileSizeLow));
}

Result<std::vector<DirEntry>> list_directory(const fs::path& folder) {
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW data{};
  fs::path pattern = folder / L"*";
  HANDLE find = FindFirstFileExW(extended_length_path(pattern).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive root has no "." entry, so an empty one reports "file not found".
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return std::unexpected(last_system_error());
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // dwReserved0 holds the reparse tag only when the entry is a reparse point.
    DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
    const FileStatus status =
        status_from_attributes(data.dwFileAttributes, tag, size_from(data.nFileSizeHigh, data.nFileSizeLow));
    entries.push_back(DirEntry{fs::path(name), status, status.size});
  } while (FindNextFileW(find, &data));
  DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return std::unexpected(system_error(static_cast<int>(error)));
  return entries;
}

Status create_folder(const fs::path& folder) {
  if (CreateDirectoryW(extended_length_path(folder).c_str(), nullptr)) return {};
  return std::unexpected(last_system_error());
}

namespace {

// The entry at `folder` itself must be a plain folder: a junction or symbolic link (any reparse
// point) there could lead the agent's files into a folder of someone else's choosing. The
// user's own temporary folder keeps other users out, so the owner is not checked.
Status check_existing_folder(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(extended_length_path(folder).c_str());  // of the entry, not its target
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_system_error());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return make_error("the folder " + path_to_text(folder) + " is a link");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(path_to_text(folder) + " is not a folder");
  return {};
}

}  // namespace

namespace {

// "D:P(A;OICI;FA;;;{user})(A;OICI;FA;;;SY)": a protected list that gives this user and the
// system full access and inherits nothing, so a private folder made inside a folder others may
// write (the inbox) is closed to them from its first moment. Empty when the user's SID cannot
// be had, and then the folder takes its parent's access as before.
std::wstring private_folder_sddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) return {};
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")(A;OICI;FA;;;SY)";
  LocalFree(sid_text);
  return sddl;
}

// CreateDirectoryW with the private access list where it can be made.
BOOL create_private_directory(const fs::path& folder) {
  const std::wstring sddl = private_folder_sddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return CreateDirectoryW(extended_length_path(folder).c_str(), nullptr);
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const BOOL made = CreateDirectoryW(extended_length_path(folder).c_str(), &attributes);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return made;
}

}  // namespace

Status open_private_folder(const fs::path& folder) {
  if (create_private_directory(folder)) return {};
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) return std::unexpected(system_error(static_cast<int>(error)));
  return check_existing_folder(folder);
}

Status check_private_folder(const fs::path& folder) { return check_existing_folder(folder); }

Status create_new_folder(const fs::path& folder) {
  // CreateDirectoryW fails on any existing name, a junction or link included.
  if (!create_private_directory(folder)) return std::unexpected(last_system_error());
  return {};
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (const fs::path& piece : folder) {
    if (piece.empty()) continue;  // a trailing separator
    if (inner == path.end()) return false;
    const std::wstring& a = inner->native();
    const std::wstring& b = piece.native();
    if (CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) !=
        CSTR_EQUAL) {
      return false;
    }
    ++inner;
  }
  return true;
}

Result<fs::path> canonical_path(const fs::path& path) {
  const std::string failed = "cannot resolve the final path of " + path_to_text(path) + ": ";
  Result<UniqueHandle> handle = open_for_metadata(path);
  if (!handle) return prefix_error(failed, handle.error());
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(handle->get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return prefix_error(failed, last_system_error());
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.assign(length, L'\0');  // too small: length is the size needed
  }
  return win32::shown_path(buffer);
}

Status write_file(const fs::path& path, std::string_view bytes) {
  return write_new_file(path, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS, bytes);
}

Status write_file_durably(const fs::path& path, std::string_view bytes) {
  return write_new_file(path, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS, bytes, /*durable=*/true);
}

Status create_new_file(const fs::path& path, std::string_view bytes) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Create, path));
  return write_new_file(path, SHARE_ALL, CREATE_NEW, bytes);
}

Status create_private_file(const fs::path& path, std::string_view bytes) { return create_new_file(path, bytes); }

Status append_to_file(const fs::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the current end of
  // the file, so entries from concurrent appenders never overlap.
  ASSIGN_OR_RETURN(UniqueHandle handle,
                   open_file(path, FILE_APPEND_DATA, SHARE_ALL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  RETURN_IF_ERROR(write_whole(handle.get(), bytes));
  if (!CloseHandle(handle.release())) return std::unexpected(last_system_error());
  return {};
}

Status rename_replace(const fs::path& from, const fs::path& to) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Rename, from, to));
  if (!MoveFileExW(extended_length_path(from).c_str(), extended_length_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Status delete_file(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Delete, path));
  if (DeleteFileW(extended_length_path(path).c_str())) return {};
  DWORD error = GetLastError();
  // A link to a folder (symbolic link or junction) is itself a folder entry and is removed as
  // one; its target is not touched.
  Result<FileStatus> status = file_status(path, false);
  if (status && status->is_link && RemoveDirectoryW(extended_length_path(path).c_str())) return {};
  return std::unexpected(system_error(static_cast<int>(error)));
}

Status delete_empty_directory(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Delete, path));
  if (!RemoveDirectoryW(extended_length_path(path).c_str())) return std::unexpected(last_system_error());
  return {};
}

// Called by CopyFileExW on this thread after each chunk: a long copy keeps the progress
// window responsive.
DWORD CALLBACK copy_progress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                             HANDLE, HANDLE, LPVOID) {
  heartbeat();
  return PROGRESS_CONTINUE;
}

Status copy_file_to(const fs::path& from, const fs::path& to) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Copy, from, to));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A source the system cannot describe (a device path) or marks as a device goes through the
  // chunked copy too, whose open refuses anything but a file on a disk; CopyFileExW would read
  // a device as if it were one.
  if (!GetFileAttributesExW(extended_length_path(from).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
      ((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) > SYSTEM_COPY_LIMIT) {
    return copy_in_chunks(from, to);
  }
  // No flags: an existing target is replaced and the attributes come along.
  if (!CopyFileExW(extended_length_path(from).c_str(), extended_length_path(to).c_str(), &copy_progress, nullptr,
                   nullptr, 0)) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Status clear_read_only(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(extended_length_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_system_error());
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
  DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (!SetFileAttributesW(extended_length_path(path).c_str(), cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL)) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Result<FileIdentity> file_identity(const fs::path& path) {
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return std::unexpected(last_system_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_system_error());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::chrono::system_clock::time_point> last_written_at(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(extended_length_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(last_system_error());
  }
  return win32::from_file_time(data.ftLastWriteTime);
}

Status set_last_written_at(const fs::path& path, std::chrono::system_clock::time_point when) {
  UniqueHandle handle(CreateFileW(extended_length_path(path).c_str(), FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::unexpected(last_system_error());
  const FILETIME written = win32::to_file_time(when);
  if (!SetFileTime(handle.get(), nullptr, nullptr, &written)) return std::unexpected(last_system_error());
  return {};
}

Status set_permissions(const fs::path&, std::uint32_t) { return {}; }

Result<std::optional<std::uint32_t>> permission_bits(const fs::path& path) {
  if (GetFileAttributesW(extended_length_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(last_system_error());
  }
  return std::optional<std::uint32_t>();
}

bool file_names_ignore_case() { return true; }

Status place_file(const fs::path& from, const fs::path& to) { return copy_file_to(from, to); }

Status flush_file(const fs::path& path) {
  HANDLE handle = CreateFileW(extended_length_path(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const Error error = last_system_error();
    const DWORD attributes = GetFileAttributesW(extended_length_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return {};
    return std::unexpected(error);
  }
  Status flushed;
  const auto flush = [&] {
    if (!FlushFileBuffers(handle)) flushed = std::unexpected(last_system_error());
  };
  // Writing a large file through to the disk takes seconds, in one call that cannot beat.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && static_cast<std::uint64_t>(size.QuadPart) > SYSTEM_COPY_LIMIT) {
    run_with_heartbeat(flush);
  } else {
    flush();
  }
  CloseHandle(handle);
  return flushed;
}

Status flush_folder(const fs::path&) { return {}; }

Result<bool> flush_volume(const fs::path&) { return false; }

bool volume_flush_available() { return false; }

Result<File> File::open_read(const fs::path& path) {
  ASSIGN_OR_RETURN(UniqueHandle handle, open_file(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  observe_file_open(path);
  return File(reinterpret_cast<std::intptr_t>(handle.release()));
}

Result<File> File::open_read_held(const fs::path& path) {
  // Without write and delete sharing nobody can open the file to change it, nor rename or
  // delete it (both need delete access), until this handle is closed.
  ASSIGN_OR_RETURN(UniqueHandle handle,
                   open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  observe_file_open(path);
  return File(reinterpret_cast<std::intptr_t>(handle.release()), /*held=*/true);
}

Result<FileIdentity> File::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(as_handle(handle_), &info)) return std::unexpected(last_system_error());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<bool> File::may_be_changed_by_others() const { return !held_; }

Result<File> File::create(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Write, path));
  ASSIGN_OR_RETURN(UniqueHandle handle, open_file(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  return File(reinterpret_cast<std::intptr_t>(handle.release()));
}

Result<File> File::open_write(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Write, path));
  ASSIGN_OR_RETURN(UniqueHandle handle, open_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  return File(reinterpret_cast<std::intptr_t>(handle.release()));
}

Result<File> File::create_new(const fs::path& path) {
  HANDLE handle = CreateFileW(extended_length_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_system_error());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

File::File(File&& other) noexcept : handle_(other.handle_), held_(other.held_) { other.handle_ = NO_HANDLE; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    held_ = other.held_;
    other.handle_ = NO_HANDLE;
  }
  return *this;
}

File::~File() {
  if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
}

Result<std::size_t> File::read(std::span<char> buffer) {
  DWORD count = 0;
  if (!ReadFile(as_handle(handle_), buffer.data(), io_size(buffer.size()), &count, nullptr)) {
    return std::unexpected(last_system_error());
  }
  return count;
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<char> buffer) {
  // A positioned read on a synchronous handle also moves the file pointer; put it back.
  ASSIGN_OR_RETURN(std::uint64_t position, file_position(as_handle(handle_)));
  OVERLAPPED overlapped = overlapped_at(offset);
  DWORD count = 0;
  BOOL ok = ReadFile(as_handle(handle_), buffer.data(), io_size(buffer.size()), &count, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  RETURN_IF_ERROR(set_file_position(as_handle(handle_), position));
  if (!ok && error != ERROR_HANDLE_EOF) return std::unexpected(system_error(static_cast<int>(error)));
  return ok ? count : 0;
}

Status File::write_all(std::string_view bytes) { return write_whole(as_handle(handle_), bytes); }

Status File::write_at(std::uint64_t offset, std::string_view bytes) {
  ASSIGN_OR_RETURN(std::uint64_t position, file_position(as_handle(handle_)));
  while (!bytes.empty()) {
    OVERLAPPED overlapped = overlapped_at(offset);
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), io_size(bytes.size()), &written, &overlapped)) {
      Error error = last_system_error();
      (void)set_file_position(as_handle(handle_), position);
      return std::unexpected(error);
    }
    bytes.remove_prefix(written);
    offset += written;
  }
  return set_file_position(as_handle(handle_), position);
}

Result<std::uint64_t> File::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_system_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::flush() {
  if (!FlushFileBuffers(as_handle(handle_))) return std::unexpected(last_system_error());
  return {};
}

Status File::start_writeback(std::uint64_t, std::uint64_t) { return {}; }

Status File::close() {
  if (handle_ == NO_HANDLE) return {};
  HANDLE handle = as_handle(handle_);
  handle_ = NO_HANDLE;
  if (!CloseHandle(handle)) return std::unexpected(last_system_error());
  return {};
}

}  // namespace brisvane
