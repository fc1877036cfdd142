// The update lock in the inbox: creation, the live and stale rules, and release.
#include "process/update_lock.h"

#include <array>
#include <chrono>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process_tree.h"
#include "process/process_control.h"
#include "records/agent_log.h"
#include "records/json_records.h"

namespace brisvane {
namespace {

constexpr int MAX_CREATE_ATTEMPTS = 2;
// A lock without a usable record is being written while it is younger than this.
constexpr std::chrono::seconds UNUSABLE_LOCK_STALE_AGE{30};
// The record's time is cut to whole seconds, so its writer may have written it up to a second
// later; one more second allows for the precision of the system's process start times.
constexpr std::chrono::seconds RECORD_TIME_SPAN{1};
constexpr std::chrono::seconds START_TIME_SLACK{1};
// A record is a few dozen bytes; a larger file holds no usable record and is not read whole.
constexpr std::size_t MAX_LOCK_FILE_SIZE = 4096;

// The record a lock file holds, when it can be read and parsed.
std::optional<UpdateLockRecord> read_lock_record(const std::filesystem::path& lock) {
  Result<std::string> content = read_file_at_most(lock, MAX_LOCK_FILE_SIZE);
  if (!content) return std::nullopt;
  Result<UpdateLockRecord> record = parse_lock_record(*content);
  if (!record) return std::nullopt;
  return *record;
}

// Whether the process now known by `pid` started after the record was written: then it is
// not the agent that wrote it, only the heir of its id. False when the start time cannot be read.
bool started_after_record(std::uint32_t pid, std::uint64_t started_at) {
  using std::chrono::milliseconds;
  std::optional<std::chrono::system_clock::time_point> started = process_start_time(pid);
  if (!started) return false;
  const auto start_ms = std::chrono::duration_cast<milliseconds>(started->time_since_epoch()).count();
  if (start_ms < 0) return false;
  const auto start = static_cast<std::uint64_t>(start_ms);
  // A record from the start's second or later may be this process's own; only an earlier one
  // can be too old for it (which also keeps the product below from overflowing).
  if (started_at >= start / 1000) return false;
  const auto allowed = static_cast<std::uint64_t>(milliseconds(RECORD_TIME_SPAN + START_TIME_SLACK).count());
  return start > started_at * 1000 + allowed;
}

// Whether an existing lock file belongs to a live agent.
bool lock_is_live(const std::filesystem::path& lock) {
  if (std::optional<UpdateLockRecord> record = read_lock_record(lock)) {
    // Our own id can only be left from an earlier agent whose id the system gave us again;
    // the system's own ids always run but never belong to an agent.
    if (record->pid == current_pid() || is_system_pid(record->pid)) return false;
    return !started_after_record(record->pid, record->started_at) && is_process_running(record->pid);
  }
  // Without a usable record the file is being written while it is young. The age is taken
  // from the exact times and cut to whole seconds once.
  Result<std::chrono::system_clock::time_point> written = last_written_at(lock);
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  if (!written || *written > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *written) < UNUSABLE_LOCK_STALE_AGE;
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
    if (created.error().kind != ErrorKind::AlreadyExists) {
      return make_error("cannot create update lock: " + created.error().message);
    }

    if (lock_is_live(lock)) {
      append_log("[lock] update already in progress: " + path_to_text(lock));
      return std::optional<UpdateLock>();
    }
    append_log("[lock] removing stale lock " + path_to_text(lock));
    Status removed = delete_file(lock);
    // Another agent may have removed it first.
    if (!removed && removed.error().kind != ErrorKind::NotFound) {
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
