// File-backed views of whole files through mmap.
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/file_faults.h"
#include "platform/system_error.h"

namespace brisvane {
namespace {

// Starts the open again when a signal interrupts it. O_CLOEXEC is added here for both callers, and
// `mode` matters only when `flags` hold O_CREAT.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Takes over `handle`: it goes into `mapped` before the first check, so each early return closes
// it through the destructor and callers must not close it themselves.
Result<MappedFile> MappedFile::map_read(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  MappedFile mapped;
  mapped.file_ = fd;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_system_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(system_error(EINVAL));
  // Matters where size_t has 32 bits: a 5 GiB length would be cut to 1 GiB and only part of the
  // file mapped.
  if (static_cast<std::uint64_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(system_error(EFBIG));
  }
  mapped.size_ = static_cast<std::size_t>(status.st_size);
  // mmap refuses a length of 0, so an empty file succeeds with a null view and size 0.
  if (mapped.size_ == 0) return mapped;
  void* view = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return std::unexpected(last_system_error());
  mapped.view_ = view;
  return mapped;
}

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes; map_read then refuses it
  // with EINVAL.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_system_error());
  observe_file_open(path);
  return map_read(fd);
}

Result<MappedFile> MappedFile::open_read(const File& file) {
  // The mapping gets a descriptor of its own, so it and `file` can be closed in either order.
  const int fd = ::fcntl(static_cast<int>(file.handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_system_error());
  return map_read(fd);
}

// Existing content is truncated at the open, so a later failure leaves the file in place without
// its old bytes.
Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) return std::unexpected(system_error(EFBIG));
  MappedFile mapped;
  const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(last_system_error());
  mapped.file_ = fd;
  mapped.writable_ = true;
  mapped.size_ = static_cast<std::size_t>(size);
  if (size == 0) return mapped;
  // Reserves the blocks now, so a full volume fails here rather than as a fault while writing.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
    // posix_fallocate returns its error instead of setting errno. These two codes can mean that
    // the file system cannot reserve blocks; ftruncate then only sets the length, which the
    // mapping needs because touching pages past the end raises SIGBUS.
    if (error != EOPNOTSUPP && error != EINVAL) return std::unexpected(system_error(error));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(last_system_error());
  }
  void* view = ::mmap(nullptr, mapped.size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return std::unexpected(last_system_error());
  mapped.view_ = view;
  return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : view_(other.view_), size_(other.size_), file_(other.file_), mapping_(other.mapping_),
      writable_(other.writable_) {
  // With no view and no descriptor left, the destructor of `other` has nothing to give back.
  other.view_ = nullptr;
  other.file_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    view_ = other.view_;
    size_ = other.size_;
    file_ = other.file_;
    mapping_ = other.mapping_;
    writable_ = other.writable_;
    other.view_ = nullptr;
    other.file_ = -1;
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (view_ != nullptr) ::munmap(view_, size_);
  if (file_ >= 0) ::close(static_cast<int>(file_));
  view_ = nullptr;
  file_ = -1;
}

Status MappedFile::flush() {
  // MS_SYNC waits until the changed pages are written. Read-only and empty mappings succeed
  // without a call.
  if (view_ != nullptr && writable_ && ::msync(view_, size_, MS_SYNC) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Status MappedFile::close() {
  const int fd = static_cast<int>(file_);
  if (view_ != nullptr && ::munmap(view_, size_) != 0) {
    view_ = nullptr;
    release();
    return std::unexpected(last_system_error());
  }
  view_ = nullptr;
  // Cleared before the close, so the destructor cannot close the same number again after a
  // failure, when another open may already have been given it.
  file_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_system_error());
  return {};
}

}  // namespace brisvane
