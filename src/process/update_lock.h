// The update lock: a marker file in the inbox that lets one agent at a time work on an app root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.h"

namespace brisvane {

inline constexpr const char* UPDATE_LOCK_FILE_NAME = ".update-agent.lock";

// A held lock. Move-only; destroying it releases it like release_update_lock.
class UpdateLock {
 public:
  UpdateLock(std::filesystem::path path, std::uint32_t owner_pid);
  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&& other) noexcept;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  const std::filesystem::path& path() const { return path_; }
  // False once released (or moved from).
  bool held() const { return held_; }

 private:
  friend void release_update_lock(UpdateLock& lock);

  std::filesystem::path path_;
  std::uint32_t owner_pid_ = 0;
  bool held_ = false;
};

// Creates the inbox and takes the lock ".update-agent.lock" in it, holding this process's
// compact record. Nothing when another agent's live lock is there (logged "[lock] update
// already in progress: {lock}"). A stale lock (its process has gone, it names this process,
// or it holds no usable record and was last written 30 seconds ago or more, or in the
// future) is logged "[lock] removing stale lock {lock}" and removed, and creation is tried
// again, twice at most. Fails with the inbox's creation error, "cannot create update lock:
// {error}", "cannot write update lock: {error}", "cannot remove stale update lock: {error}" or
// "cannot acquire update lock after removing a stale lock".
Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox);

// The same, calling `after_stale_removal` right after each removal of a stale lock, so tests
// can play the agent that writes a lock at that moment.
Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox,
                                                      const std::function<void()>& after_stale_removal);

// Whether the inbox's lock file belongs to a live agent other than this one, by the same rules
// acquire_update_lock applies; false when there is none.
bool update_lock_is_live(const std::filesystem::path& inbox);

// Deletes the lock file if it still holds this agent's record; errors are ignored. Only the
// first call (or the destructor) acts.
void release_update_lock(UpdateLock& lock);

}  // namespace brisvane
