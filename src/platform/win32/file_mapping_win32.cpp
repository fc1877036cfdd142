// File-backed views of whole files through file mapping objects.
#include "platform/file_mapping.h"

#include <windows.h>

#include <limits>

#include "platform/file_faults.h"
#include "platform/system_error.h"
#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"

namespace brisvane {

using win32::extended_length_path;
namespace {

// The sharing mode lets other programs go on writing, renaming or deleting the file, so the bytes
// seen through a read view may change while it is mapped.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
// The same value as INVALID_HANDLE_VALUE, so one test covers a handle never opened and one already
// given up.
constexpr std::intptr_t NO_HANDLE = -1;

// Maps `size` bytes of the open file; an empty file has no view.
Status map_view(HANDLE file, std::uint64_t size, bool writable, std::intptr_t& mapping, void*& view) {
  // Windows refuses to create a mapping object for a file of length zero, so this succeeds with
  // `mapping` and `view` left as they were.
  if (size == 0) return {};
  // The size goes in as two 32-bit halves: 5 GiB (0x140000000) becomes high 1 and low 0x40000000.
  HANDLE object = CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                     static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (object == nullptr) return std::unexpected(last_system_error());
  // Stored before the view is tried, so that if MapViewOfFile fails the caller's MappedFile still
  // closes the mapping object.
  mapping = as_value(object);
  view = MapViewOfFile(object, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) return std::unexpected(last_system_error());
  return {};
}

}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(extended_length_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_system_error());
  observe_file_open(path);
  return map_read(as_value(file));
}

Result<MappedFile> MappedFile::open_read(const File& file) {
  HANDLE copy = nullptr;
  // The duplicate lets the mapping outlive `file`. It keeps the same access rights, so a File
  // opened for writing only cannot be mapped here.
  if (!DuplicateHandle(GetCurrentProcess(), as_handle(file.handle_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_system_error());
  }
  return map_read(as_value(copy));
}

Result<MappedFile> MappedFile::map_read(std::intptr_t handle) {
  MappedFile mapped;
  // Takes ownership of the handle before anything can fail; each early return below then closes it
  // through the destructor.
  mapped.file_ = handle;
  HANDLE file = as_handle(handle);
  if (GetFileType(file) != FILE_TYPE_DISK) return std::unexpected(system_error(ERROR_INVALID_FUNCTION));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return std::unexpected(last_system_error());
  mapped.size_ = static_cast<std::size_t>(size.QuadPart);
  RETURN_IF_ERROR(map_view(file, mapped.size_, false, mapped.mapping_, mapped.view_));
  return mapped;
}

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  MappedFile mapped;
  // A PAGE_READWRITE mapping needs read access as well as write. CREATE_ALWAYS empties an existing
  // file, and leaving out write sharing keeps other writers out while this handle is open.
  HANDLE file =
      CreateFileW(extended_length_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_system_error());
  mapped.file_ = as_value(file);
  mapped.writable_ = true;
  mapped.size_ = static_cast<std::size_t>(size);
  // The mapping object extends the file to its size, which fails on a full volume.
  RETURN_IF_ERROR(map_view(file, size, true, mapped.mapping_, mapped.view_));
  return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : view_(other.view_), size_(other.size_), file_(other.file_), mapping_(other.mapping_),
      writable_(other.writable_) {
  // Leaves `other` with nothing to release, so its destructor cannot unmap the view now owned
  // here.
  other.view_ = nullptr;
  other.file_ = NO_HANDLE;
  other.mapping_ = NO_HANDLE;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Frees what this object held before taking over; without the self-assignment check it would
    // free the very view it then copies.
    release();
    view_ = other.view_;
    size_ = other.size_;
    file_ = other.file_;
    mapping_ = other.mapping_;
    writable_ = other.writable_;
    other.view_ = nullptr;
    other.file_ = NO_HANDLE;
    other.mapping_ = NO_HANDLE;
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

// Undoes the setup in reverse: view, mapping object, file. Resetting the fields makes a second
// call, such as the destructor's after close(), do nothing.
void MappedFile::release() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  if (mapping_ != NO_HANDLE) CloseHandle(as_handle(mapping_));
  if (file_ != NO_HANDLE) CloseHandle(as_handle(file_));
  view_ = nullptr;
  mapping_ = NO_HANDLE;
  file_ = NO_HANDLE;
}

Status MappedFile::flush() {
  if (view_ == nullptr || !writable_) return {};
  // FlushViewOfFile (0 means to the end of the mapping) only starts the writing of changed pages;
  // FlushFileBuffers then waits until they and the file's metadata reach the disk.
  if (!FlushViewOfFile(view_, 0) || !FlushFileBuffers(as_handle(file_))) return std::unexpected(last_system_error());
  return {};
}

// Does not flush. Call flush() first when the data must be on disk, because afterwards there is no
// view and flush() returns success at once.
Status MappedFile::close() {
  release();
  return {};
}

}  // namespace brisvane
