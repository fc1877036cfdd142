// The update lock in the inbox: taking the system's lock on the lock file, its record, release.
#include "process/update_lock.h"

#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/json_records.h"

namespace brisvane {
namespace {

// Each taking that finds another file at the path means a holder deleted the lock file just
// before (on its release) or someone replaced it; a few are normal, endless ones are not.
constexpr int MAX_TAKINGS = 8;

}  // namespace

UpdateLock::UpdateLock(std::filesystem::path path, FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.lock_.reset();
}

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
  if (this != &other) {
    release_update_lock(*this);
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
    other.lock_.reset();
  }
  return *this;
}

UpdateLock::~UpdateLock() { release_update_lock(*this); }

Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox) {
  return acquire_update_lock(inbox, {});
}

Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox,
                                                      const std::function<void()>& after_each_taking) {
  RETURN_IF_ERROR(create_folders(inbox));
  const std::filesystem::path lock = inbox / UPDATE_LOCK_FILE_NAME;
  const std::string shown = path_to_text(lock);
  for (int taking = 0; taking < MAX_TAKINGS; ++taking) {
    Result<FileLockAttempt> attempt = try_lock_file(lock);
    if (!attempt) return make_error("cannot create update lock: " + attempt.error().message);
    if (attempt->found == LockFound::HeldElsewhere) {
      append_log("[lock] update already in progress: " + shown);
      return std::optional<UpdateLock>();
    }
    if (attempt->found == LockFound::NotRegularFile) {
      append_log("[lock] replacing " + shown + ": not a regular file");
      Status removed = remove_non_regular_entry(lock);
      if (!removed) return make_error("cannot create update lock: cannot replace " + shown + ": " + removed.error().message);
      continue;
    }
    FileLock& taken = *attempt->lock;
    if (after_each_taking) after_each_taking();
    // A holder deletes the file on release while it still holds it; whoever opened that file
    // before and took its lock after holds a lock on a file no longer in the inbox.
    Result<FileIdentity> at_path = file_identity(lock);
    if (!at_path || *at_path != taken.identity()) continue;
    if (!taken.writable()) {
      append_log("[lock] replacing " + shown + ": not writable by this agent");
      Status removed = taken.remove();
      if (!removed) return make_error("cannot create update lock: cannot replace " + shown + ": " + removed.error().message);
      continue;
    }
    Status written = taken.replace_content(format_lock_record(current_pid(), wall_clock_seconds()));
    if (!written) {
      (void)taken.remove();
      return make_error("cannot write update lock: " + written.error().message);
    }
    return std::optional<UpdateLock>(UpdateLock(lock, std::move(taken)));
  }
  return make_error("cannot acquire update lock: " + shown + " kept changing while it was being taken");
}

bool update_lock_is_live(const std::filesystem::path& inbox) { return file_lock_is_held(inbox / UPDATE_LOCK_FILE_NAME); }

void release_update_lock(UpdateLock& lock) {
  if (!lock.lock_) return;
  (void)lock.lock_->remove();
  lock.lock_.reset();
}

}  // namespace brisvane
