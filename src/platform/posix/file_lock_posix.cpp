// Lock files held with flock, which the kernel gives back when the last descriptor closes.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/clock.h"
#include "platform/file_faults.h"
#include "platform/system_error.h"

namespace brisvane {
namespace {

// Never follows a link at the path and never waits for a FIFO's other end.
constexpr int OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Another locker holds the parent folder's lock for the few calls of one removal; a holder
// that keeps it longer is not waited for beyond this.
constexpr int PARENT_LOCK_TRIES = 200;
constexpr std::uint64_t PARENT_LOCK_PAUSE_MS = 1;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int flock_retrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Whether something that is not a regular file stands at `path` itself.
bool non_regular_entry_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void FileLock::close() {
  // Closing the only descriptor of this open file gives the lock back.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Status FileLock::replace_content(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  if (fd < 0) return std::unexpected(system_error(EBADF));
  if (::ftruncate(fd, 0) != 0) return std::unexpected(last_system_error());
  off_t offset = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(last_system_error());
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return {};
}

Status FileLock::remove() {
  if (handle_ < 0) return {};
  Status removed;
  // The name is deleted while the lock is still held, so a locker that opened this file
  // meanwhile finds, once it has the lock, that the path no longer names it, and tries again.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && identity_of(info) == identity_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) removed = std::unexpected(last_system_error());
  }
  close();
  return removed;
}

Result<FileLockAttempt> try_lock_file(const std::filesystem::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Create, path));
  bool writable = true;
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | OPEN_FLAGS, 0644);
  if (fd < 0) {
    const int open_error = errno;
    const Error failed = system_error(open_error);
    if (non_regular_entry_at(path)) return FileLockAttempt{LockFound::NotRegularFile, std::nullopt};
    // A file this user may only read can still be locked (flock needs no write access).
    if (open_error == EACCES || open_error == EPERM) fd = open_retrying(path.c_str(), O_RDONLY | OPEN_FLAGS);
    if (fd < 0) return std::unexpected(failed);
    writable = false;
  }
  Descriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_system_error());
  if (!S_ISREG(info.st_mode)) return FileLockAttempt{LockFound::NotRegularFile, std::nullopt};
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return FileLockAttempt{LockFound::HeldElsewhere, std::nullopt};
    return std::unexpected(last_system_error());
  }
  return FileLockAttempt{LockFound::Taken, FileLock(file.release(), path, identity_of(info), writable)};
}

bool file_lock_is_held(const std::filesystem::path& path) {
  Descriptor file(open_retrying(path.c_str(), O_RDONLY | OPEN_FLAGS));
  if (file.get() < 0) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Taken here means no one else had it; closing the descriptor gives it back.
  return flock_retrying(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Status remove_non_regular_entry(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  Descriptor folder(open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_system_error());
  // Lockers never delete a lock file they do not hold, but a special file cannot be locked: two
  // lockers that both saw it would each delete by name what stands there, and the second could
  // delete the first one's new lock file. Under the folder's lock the entry is looked at again,
  // and only a non-regular one is removed.
  for (int tries = 1; flock_retrying(folder.get(), LOCK_EX | LOCK_NB) != 0; ++tries) {
    if (errno != EWOULDBLOCK || tries == PARENT_LOCK_TRIES) return std::unexpected(last_system_error());
    sleep_millis(PARENT_LOCK_PAUSE_MS);
  }
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : std::unexpected(last_system_error());
  }
  if (S_ISREG(info.st_mode)) return {};
  if (::unlinkat(folder.get(), name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return std::unexpected(last_system_error());
  }
  return {};
}

}  // namespace brisvane
