// Exclusive locks that the system holds on a lock file for as long as its opener keeps it open,
// and gives back by itself when that process ends, however it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/file_system.h"

namespace brisvane {

struct FileLockAttempt;

// A taken lock on one regular file. Move-only; the destructor gives the lock back and leaves
// the file where it is.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The locked file itself, whatever name it has now; compare it with file_identity of the
  // path to learn whether the path still names it.
  const FileIdentity& identity() const { return identity_; }
  // False when the file could be opened for reading only (one another user made, or marked
  // read-only): it is locked, but replace_content fails.
  bool writable() const { return writable_; }
  // Makes `bytes` the whole content of the locked file. Fails with the system's error text.
  Status replace_content(std::string_view bytes);
  // Deletes the file at the path the lock was taken on while the lock is still held, then
  // gives the lock back. On POSIX nothing is deleted when the path no longer names the locked
  // file. Fails with the system's error text of the deletion; the lock is given back either way.
  Status remove();

 private:
  friend Result<FileLockAttempt> try_lock_file(const std::filesystem::path& path);
  FileLock(std::intptr_t handle, std::filesystem::path path, FileIdentity identity, bool writable);
  void close();

  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
  FileIdentity identity_;
  bool writable_ = false;
};

// What try_lock_file found at the path.
enum class LockFound {
  Taken,           // the lock is this caller's
  HeldElsewhere,   // another opener holds it
  NotRegularFile,  // a FIFO, socket, device, folder or link stands there; nothing was opened
};

struct FileLockAttempt {
  LockFound found = LockFound::HeldElsewhere;
  std::optional<FileLock> lock;  // set exactly when found is Taken
};

// Takes the exclusive lock on the regular file at `path` without waiting, creating the file
// when nothing is there (POSIX: flock on a descriptor opened with O_NOFOLLOW | O_NONBLOCK, mode
// 0644 before the umask; Windows: the file opened for writing and deletion, shared for reading
// only, so while it is held no one else can write, rename or delete it, and anyone may read
// it). A link is never followed and a FIFO never waited on. The caller still has to check that
// the path names the locked file: another holder may have deleted it just before. Fails with
// the system's error text when the file can be neither created nor opened.
Result<FileLockAttempt> try_lock_file(const std::filesystem::path& path);

// Whether some process (this one included) holds the lock on the regular file at `path`,
// probed by taking it without waiting and giving it back at once. False when nothing, or
// something other than a regular file, is there, or when it cannot be opened.
bool file_lock_is_held(const std::filesystem::path& path);

// Removes what stands at `path` when it is neither a regular file nor nothing: a FIFO, socket,
// device or link itself (never its target), or an empty folder. Lockers replacing it do so
// one at a time and never remove a regular file that another has made there meanwhile (POSIX:
// under a lock on the parent folder, waited for briefly; Windows: through a handle on the
// entry itself). Succeeds doing nothing for a regular file or nothing. Fails with the system's
// error text (a folder that is not empty, a parent folder locked by someone else for longer).
Status remove_non_regular_entry(const std::filesystem::path& path);

}  // namespace brisvane
