// The update lock in the inbox: creation, the live and stale rules, and release.
#include "process/update_lock.h"

#include <array>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process/process_control.h"
#include "records/agent_log.h"
#include "records/json_records.h"

namespace brisvane {
namespace {

constexpr int MAX_CREATE_ATTEMPTS = 2;
// A lock without a usable record is being written while it is younger than this.
constexpr std::uint64_t UNUSABLE_LOCK_STALE_SECONDS = 30;
// A record is a few dozen bytes; a larger file holds no usable record and is not read whole.
constexpr std::size_t MAX_LOCK_FILE_SIZE = 4096;

// The record a lock file holds, when it can be read and parsed.
std::optional<UpdateLockRecord> read_lock_record(const std::filesystem::path& lock) {
  Result<File> file = File::open_read(lock);
  if (!file) return std::nullopt;
  std::string content;
  std::array<char, 1024> buffer;
  for (;;) {
    Result<std::size_t> count = file->read(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    content.append(buffer.data(), *count);
    if (content.size() > MAX_LOCK_FILE_SIZE) return std::nullopt;
  }
  Result<UpdateLockRecord> record = parse_lock_record(content);
  if (!record) return std::nullopt;
  return *record;
}

// Whether an existing lock file belongs to a live agent.
bool lock_is_live(const std::filesystem::path& lock) {
  if (std::optional<UpdateLockRecord> record = read_lock_record(lock)) {
    // Our own id can only be left from an earlier agent whose id the system gave us again;
    // the system's own ids always run but never belong to an agent.
    return record->pid != current_pid() && !is_system_pid(record->pid) && is_process_running(record->pid);
  }
  // Without a usable record the file is being written while it is young.
  Result<std::uint64_t> written = last_write_seconds(lock);
  std::uint64_t now = wall_clock_seconds();
  if (!written || *written > now) return false;
  return now - *written < UNUSABLE_LOCK_STALE_SECONDS;
}

}  // namespace

UpdateLock::UpdateLock(std::filesystem::path path, std::uint32_t owner_pid)
    : path_(std::move(path)), owner_pid_(owner_pid), held_(true) {}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept
    : path_(std::move(other.path_)), owner_pid_(other.owner_pid_), held_(other.held_) {
  other.held_ = false;
}

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
  if (this != &other) {
    release_update_lock(*this);
    path_ = std::move(other.path_);
    owner_pid_ = other.owner_pid_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

UpdateLock::~UpdateLock() { release_update_lock(*this); }

Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox) {
  return acquire_update_lock(inbox, {});
}

Result<std::optional<UpdateLock>> acquire_update_lock(const std::filesystem::path& inbox,
                                                      const std::function<void()>& after_stale_removal) {
  RETURN_IF_ERROR(create_folders(inbox));
  const std::filesystem::path lock = inbox / UPDATE_LOCK_FILE_NAME;
  for (int attempt = 0;; ++attempt) {
    if (attempt == MAX_CREATE_ATTEMPTS) {
      return make_error("cannot acquire update lock after removing a stale lock");
    }
    // Created empty first, so that exactly one agent wins; the record follows.
    Status created = create_new_file(lock, "");
    if (created) {
      const std::uint32_t pid = current_pid();
      Status written = write_file(lock, format_lock_record(pid, wall_clock_seconds()));
      if (!written) {
        (void)delete_file(lock);
        return make_error("cannot write update lock: " + written.error().message);
      }
      return std::optional<UpdateLock>(UpdateLock(lock, pid));
    }
    // Any other reason than an existing file (checked without following a link).
    if (!file_status(lock, false)) return make_error("cannot create update lock: " + created.error().message);

    if (lock_is_live(lock)) {
      append_log("[lock] update already in progress: " + path_to_text(lock));
      return std::optional<UpdateLock>();
    }
    append_log("[lock] removing stale lock " + path_to_text(lock));
    Status removed = delete_file(lock);
    if (!removed && file_status(lock, false)) {
      return make_error("cannot remove stale update lock: " + removed.error().message);
    }
    if (after_stale_removal) after_stale_removal();
  }
}

bool update_lock_is_live(const std::filesystem::path& inbox) {
  const std::filesystem::path lock = inbox / UPDATE_LOCK_FILE_NAME;
  return file_status(lock, /*follow_links=*/false) && lock_is_live(lock);
}

void release_update_lock(UpdateLock& lock) {
  if (!lock.held_) return;
  lock.held_ = false;
  // Another agent may have taken over a lock it found stale; that lock is not ours to delete.
  std::optional<UpdateLockRecord> record = read_lock_record(lock.path_);
  if (record && record->pid == lock.owner_pid_) (void)delete_file(lock.path_);
}

}  // namespace brisvane
