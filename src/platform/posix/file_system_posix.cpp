// File-system services on POSIX over open/read/write/rename and friends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"

namespace brisvane {
namespace {

FileStatus status_from(const struct stat& info) {
  FileStatus status;
  status.is_directory = S_ISDIR(info.st_mode);
  status.is_regular = S_ISREG(info.st_mode);
  status.is_link = S_ISLNK(info.st_mode);
  status.is_special = !status.is_directory && !status.is_regular && !status.is_link;
  if (status.is_regular) status.size = static_cast<std::uint64_t>(info.st_size);
  return status;
}

// Retries a system call interrupted by a signal.
template <typename Call>
auto retry_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// An open descriptor that is closed when it goes out of scope unless released.
class OpenFd {
 public:
  explicit OpenFd(int fd) : fd_(fd) {}
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `path` with `flags` and makes sure it is a regular file, filling `info` from the open
// descriptor. The open itself never waits: without O_NONBLOCK a FIFO holds open() until a
// program opens its other end, and without O_NOCTTY a terminal could become this process's
// controlling one. A folder fails with EISDIR, as Windows refuses to open one as a file; a
// FIFO, socket or device with not_a_regular_file. The returned descriptor reads and writes as
// any regular file's does.
Result<int> open_regular(const fs::path& path, int flags, struct stat& info, mode_t mode = 0666) {
  const int fd =
      retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode); });
  if (fd < 0) {
    const int code = errno;
    // A socket cannot be opened at all, nor a FIFO for writing while nobody reads it: both fail
    // with "No such device or address", which would not tell what stands there.
    struct stat found {};
    if (code == ENXIO && ::stat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
      return std::unexpected(not_a_regular_file());
    }
    return std::unexpected(system_error(code));
  }
  OpenFd opened(fd);
  if (::fstat(fd, &info) != 0) return std::unexpected(last_system_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file());
  // O_NONBLOCK stays: it changes nothing for a regular file, whose reads and writes always
  // wait for the disk, and clearing it would cost a call for every file opened.
  return opened.release();
}

Result<int> open_regular(const fs::path& path, int flags, mode_t mode = 0666) {
  struct stat info {};
  return open_regular(path, flags, info, mode);
}

Status write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0) return std::unexpected(last_system_error());
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Copies the rest of `in` to `out`. The kernel copies (copy_file_range: no trip through user
// memory, and a shared extent where the file system offers one); where it cannot between
// these two files, the bytes go through one buffer.
Status copy_content(int in, int out, bool has_content) {
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (count > 0) {
      copied += static_cast<std::uint64_t>(count);
      continue;
    }
    if (count == 0 && (copied > 0 || !has_content)) return {};
    if (count < 0 && errno == EINTR) continue;
    // Nothing copied yet: another file system pair, an old kernel, or a pseudo-file (as in
    // /proc) that reports no content to the kernel copy (count 0) all take the plain path.
    if (count < 0 && copied > 0) return std::unexpected(last_system_error());
    break;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = retry_eintr([&] { return ::read(in, buffer.data(), buffer.size()); });
    if (got < 0) return std::unexpected(last_system_error());
    if (got == 0) return {};
    RETURN_IF_ERROR(write_whole(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
}

Status write_with_flags(const fs::path& path, std::string_view bytes, int flags, mode_t mode = 0666,
                        bool durable = false) {
  ASSIGN_OR_RETURN(const int fd, open_regular(path, flags, mode));
  Status written = write_whole(fd, bytes);
  if (written && durable && retry_eintr([&] { return ::fsync(fd); }) != 0) written = std::unexpected(last_system_error());
  if (::close(fd) != 0 && written) return std::unexpected(last_system_error());
  return written;
}

}  // namespace

Result<FileStatus> file_status(const fs::path& path, bool follow_links) {
  struct stat info {};
  int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::unexpected(last_system_error());
  return status_from(info);
}

Result<std::vector<DirEntry>> list_directory(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(last_system_error());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* item = ::readdir(dir);
    if (item == nullptr) {
      int code = errno;
      ::closedir(dir);
      if (code != 0) return std::unexpected(system_error(code));
      return entries;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    DirEntry entry;
    entry.name = fs::path(std::string(name));
    if (::fstatat(dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.status = status_from(info);
      entry.size = entry.status.size;
    }
    entries.push_back(std::move(entry));
  }
}

Status create_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  return std::unexpected(last_system_error());
}

namespace {

// Only the owner may list, enter or change a private folder.
constexpr mode_t PRIVATE_FOLDER_MODE = S_IRWXU;

// Checks the entry at `folder` itself (lstat: a link is never followed) and takes away any
// access a folder of ours grants others. Another user could otherwise read the backup, or swap
// the folders inside for their own between two steps of an update.
Status secure_existing_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(last_system_error());
  if (S_ISLNK(info.st_mode)) return make_error("the folder " + path_to_text(folder) + " is a link");
  if (!S_ISDIR(info.st_mode)) return make_error(path_to_text(folder) + " is not a folder");
  if (info.st_uid != ::geteuid()) {
    return make_error("the folder " + path_to_text(folder) + " belongs to another user");
  }
  if ((info.st_mode & 07777) != PRIVATE_FOLDER_MODE && ::chmod(folder.c_str(), PRIVATE_FOLDER_MODE) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

}  // namespace

Status open_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) == 0) {
    // The process's umask may only have taken bits away; the mode is exact all the same.
    return secure_existing_folder(folder);
  }
  if (errno != EEXIST) return std::unexpected(last_system_error());
  return secure_existing_folder(folder);
}

Status check_private_folder(const fs::path& folder) { return secure_existing_folder(folder); }

Status create_new_folder(const fs::path& folder) {
  // mkdir never follows a link standing at the name: it fails with EEXIST.
  if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) != 0) return std::unexpected(last_system_error());
  return {};
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (const fs::path& piece : folder) {
    if (piece.empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != piece) return false;
    ++inner;
  }
  return true;
}

Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return prefix_error("cannot resolve the final path of " + path_to_text(path) + ": ", last_system_error());
  }
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_TRUNC);
}

Status write_file_durably(const fs::path& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_TRUNC, 0666, /*durable=*/true);
}

Status create_new_file(const fs::path& path, std::string_view bytes) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Create, path));
  return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_EXCL);
}

Status create_private_file(const fs::path& path, std::string_view bytes) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Create, path));
  // The mode is given to open() itself, so no other user can open the file in between.
  return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

Status append_to_file(const fs::path& path, std::string_view bytes) {
  // O_APPEND makes each write land at the current end, atomically with respect to other
  // appenders, so concurrent agents never overwrite each other's entries.
  return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_APPEND);
}

Status rename_replace(const fs::path& from, const fs::path& to) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Rename, from, to));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_system_error());
  return {};
}

Status delete_file(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Delete, path));
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_system_error());
  return {};
}

Status delete_empty_directory(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Delete, path));
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_system_error());
  return {};
}

Status copy_file_to(const fs::path& from, const fs::path& to) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Copy, from, to));
  struct stat info {};
  ASSIGN_OR_RETURN(const int in, open_regular(from, O_RDONLY, info));
  Result<int> opened_out = open_regular(to, O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 07777);
  if (!opened_out) {
    ::close(in);
    return std::unexpected(opened_out.error());
  }
  const int out = *opened_out;
  Status result = copy_content(in, out, info.st_size > 0);
  if (result && ::fchmod(out, info.st_mode & 07777) != 0) result = std::unexpected(last_system_error());
  if (::close(out) != 0 && result) result = std::unexpected(last_system_error());
  ::close(in);
  return result;
}

Status place_file(const fs::path& from, const fs::path& to) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Copy, from, to));
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Another volume (EXDEV) or any other reason: the copy reports its own error.
  return copy_file_to(from, to);
}

Status clear_read_only(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_system_error());
  if (S_ISLNK(info.st_mode)) return {};
  // Removing a folder's entries needs write and search permission on the folder, listing it
  // needs read permission; a file itself only needs its folder's, but is made writable too.
  const mode_t wanted = S_ISDIR(info.st_mode) ? S_IRWXU : S_IWUSR;
  if ((info.st_mode & wanted) == wanted) return {};
  if (::chmod(path.c_str(), (info.st_mode & 07777) | wanted) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Result<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_system_error());
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::chrono::system_clock::time_point> last_written_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_system_error());
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Status set_last_written_at(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>((since_epoch - seconds).count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::unexpected(last_system_error());
  return {};
}

Status set_permissions(const fs::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Result<std::optional<std::uint32_t>> permission_bits(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_system_error());
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(info.st_mode & 07777));
}

bool file_names_ignore_case() { return false; }

namespace {

// fsync of the file or folder at `path`, opened read-only (enough for fsync on Linux). The
// open never waits on a FIFO; fsync then reports that it cannot flush one.
Status sync_path(const fs::path& path, int flags) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return std::unexpected(last_system_error());
  Status synced;
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) synced = std::unexpected(last_system_error());
  ::close(fd);
  return synced;
}

}  // namespace

Status flush_file(const fs::path& path) { return sync_path(path, O_RDONLY); }

Status flush_folder(const fs::path& folder) { return sync_path(folder, O_RDONLY | O_DIRECTORY); }

bool volume_flush_available() { return true; }

Result<bool> flush_volume(const fs::path& path) {
  int fd =
      retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return std::unexpected(last_system_error());
  // Since Linux 5.8 syncfs also reports write-back errors of the volume.
  const int synced = ::syncfs(fd);
  Status outcome;
  if (synced != 0) outcome = std::unexpected(last_system_error());
  ::close(fd);
  if (!outcome) return std::unexpected(outcome.error());
  return true;
}

Result<File> File::open_read(const fs::path& path) {
  ASSIGN_OR_RETURN(const int fd, open_regular(path, O_RDONLY));
  observe_file_open(path);
  return File(fd);
}

Result<File> File::open_read_held(const fs::path& path) {
  ASSIGN_OR_RETURN(const int fd, open_regular(path, O_RDONLY));
  observe_file_open(path);
  return File(fd, /*held=*/true);
}

Result<FileIdentity> File::identity() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::unexpected(last_system_error());
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<bool> File::may_be_changed_by_others() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::unexpected(last_system_error());
  return info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Result<File> File::create(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Write, path));
  ASSIGN_OR_RETURN(const int fd, open_regular(path, O_RDWR | O_CREAT | O_TRUNC));
  return File(fd);
}

Result<File> File::open_write(const fs::path& path) {
  RETURN_IF_ERROR(injected_file_fault(FileOperation::Write, path));
  ASSIGN_OR_RETURN(const int fd, open_regular(path, O_RDWR));
  return File(fd);
}

Result<File> File::create_new(const fs::path& path) {
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(last_system_error());
  return File(fd);
}

File::File(File&& other) noexcept : handle_(other.handle_), held_(other.held_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    held_ = other.held_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> File::read(std::span<char> buffer) {
  ssize_t got = retry_eintr(
      [&] { return ::read(static_cast<int>(handle_), buffer.data(), buffer.size()); });
  if (got < 0) return std::unexpected(last_system_error());
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<char> buffer) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::size_t{0};
  ssize_t got = retry_eintr([&] {
    return ::pread(static_cast<int>(handle_), buffer.data(), buffer.size(),
                   static_cast<off_t>(offset));
  });
  if (got < 0) return std::unexpected(last_system_error());
  return static_cast<std::size_t>(got);
}

Status File::write_all(std::string_view bytes) {
  return write_whole(static_cast<int>(handle_), bytes);
}

Status File::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = retry_eintr([&] {
      return ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(),
                      static_cast<off_t>(offset));
    });
    if (written < 0) return std::unexpected(last_system_error());
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

Result<std::uint64_t> File::size() {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::unexpected(last_system_error());
  return static_cast<std::uint64_t>(info.st_size);
}

Status File::flush() {
  if (retry_eintr([&] { return ::fsync(static_cast<int>(handle_)); }) != 0) return std::unexpected(last_system_error());
  return {};
}

Status File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  const auto start = static_cast<off64_t>(offset);
  const auto count = static_cast<off64_t>(length);
  if (retry_eintr([&] { return ::sync_file_range(static_cast<int>(handle_), start, count, SYNC_FILE_RANGE_WRITE); }) !=
      0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Status File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return std::unexpected(last_system_error());
  return {};
}

}  // namespace brisvane
