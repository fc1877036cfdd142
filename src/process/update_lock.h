// The update lock: a system lock on a file in the inbox that lets one agent at a time work on
// an app root.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.h"
#include "platform/file_lock.h"

namespace brisvane {

inline constexpr const char* UPDATE_LOCK_FILE_NAME = ".update-agent.lock";

// A held lock: the system holds it for this process until release_update_lock, the destructor
// or the end of the process, however it ends. Move-only.
class UpdateLock {
 public:
  UpdateLock(std::filesystem::path path, FileLock lock);
  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&& other) noexcept;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  const std::filesystem::path& path() const { return path_; }
  // False once released (or moved from).
  bool held() const { return lock_.has_value(); }

 private:
  friend void release_update_lock(UpdateLock& lock);

  std::filesystem::path path_;
  std::optional<FileLock> lock_;
};

// Creates the inbox and takes the system's lock on ".update-agent.lock" in it without waiting,
// then writes this process's compact record into the file for diagnostics. What the file says
// plays no part: a free lock is taken whatever record it holds, a held one is never removed.
// Nothing when another process holds it (logged "[lock] update already in progress: {lock}").
// A FIFO, socket, device, link or empty folder at its place is removed first (logged "[lock]
// replacing {lock}: not a regular file"), and so is a free lock file this agent may only read
// ("[lock] replacing {lock}: not writable by this agent"). Fails with the inbox's creation
// error, "cannot create update lock: {error}", "cannot create update lock: cannot replace
// {lock}: {error}", "cannot write update lock: {error}", or "cannot acquire update lock:
// {lock} kept changing while it was being taken" when another name stood at the path after
// each of 8 takings.
Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox);

// The same, calling `after_each_taking` each time the system's lock has been taken, before
// the path is checked to still name the locked file, so tests can replace it at that moment.
Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox,
                                                      const std::function<void()>& after_each_taking);

// Whether some process (this one included) holds the inbox's update lock now, asked of the
// system by taking it without waiting and giving it back; false when there is no lock file,
// or something other than a regular file stands there.
bool update_lock_is_live(const std::filesystem::path& inbox);

// Deletes the lock file while still holding the lock, then gives the lock back; errors are
// ignored. Only the first call (or the destructor) acts.
void release_update_lock(UpdateLock& lock);

}  // namespace brisvane
