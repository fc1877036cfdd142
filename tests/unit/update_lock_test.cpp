// The update lock: taken from the system whatever the lock file says, never from a live
// holder, replaced when something else stands there, released with its file.
#include "process/update_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process_test_children.h"
#include "records/json_records.h"
#include "support/special_file.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::write_text;

class UpdateLockTest : public ::testing::Test {
 protected:
  std::filesystem::path lock_path() const { return inbox_ / ".update-agent.lock"; }
  std::string lock_text() const { return path_to_text(lock_path()); }
  std::string log() const { return testing::logged(state_); }
  void clear_log() const { (void)delete_file(state_.log_path()); }

  // A pid that named a process a moment ago and names none now.
  static std::uint32_t exited_pid() {
    std::uint32_t pid = 0;
    {
      testing::TestChild child(testing::sleeper_args(0));
      pid = child.pid();
      EXPECT_TRUE(testing::wait_until_gone(pid));
    }
    return pid;
  }

  // Expects the lock file to hold this process's record written between `before` and now.
  void expect_own_record(std::uint64_t before) const {
    const std::string content = read_text(lock_path());
    auto record = parse_lock_record(content);
    ASSERT_TRUE(record) << content;
    EXPECT_EQ(content, format_lock_record(current_pid(), record->started_at));
    EXPECT_GE(record->started_at, before);
    EXPECT_LE(record->started_at, wall_clock_seconds());
  }

  testing::TempDir temp_;
  testing::ScopedStateRoot state_{temp_ / "state"};
  std::filesystem::path inbox_ = temp_ / "App" / "updata";
};

TEST_F(UpdateLockTest, FreeInboxIsCreatedAndLockedWithTheCompactRecord) {
  std::uint64_t before = wall_clock_seconds();
  EXPECT_FALSE(update_lock_is_live(inbox_));
  auto lock = acquire_update_lock(inbox_);
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ((*lock)->path(), lock_path());
  EXPECT_TRUE((*lock)->held());
  std::string content = read_text(lock_path());
  EXPECT_TRUE(content.starts_with("{\"pid\":" + std::to_string(current_pid()) + ",\"started_at\":")) << content;
  EXPECT_TRUE(content.ends_with("}")) << content;
  expect_own_record(before);
  EXPECT_TRUE(update_lock_is_live(inbox_));
  EXPECT_EQ(log(), "");

  release_update_lock(**lock);
  EXPECT_FALSE(path_exists(lock_path()));
  EXPECT_FALSE((*lock)->held());
  EXPECT_FALSE(update_lock_is_live(inbox_));
}

// A lock file that no process holds is only a file, whatever it says: records of live
// processes (pid 1, another running process, this one), of a dead one, broken or oversized
// content, a file marked read-only. Each is taken at once and holds this agent's record.
TEST_F(UpdateLockTest, AFreeLockFileIsTakenWhateverItSays) {
  testing::TestChild running(testing::sleeper_args());
  ASSERT_TRUE(testing::wait_until_running(running.pid()));
  const std::uint64_t now = wall_clock_seconds();
  struct Case {
    const char* name;
    std::string content;
    bool read_only;
  };
  const Case cases[] = {
      {"record of pid 1, written now", format_lock_record(1, now), false},
      {"record of a running process, written now", format_lock_record(running.pid(), now), false},
      {"record of this process", format_lock_record(current_pid(), now), false},
      {"record of a process that has exited", format_lock_record(exited_pid(), 1700000000), false},
      {"record from the future", format_lock_record(running.pid(), now + 86400), false},
      {"empty", "", false},
      {"not a record", "{\"pid\":", false},
      {"oversized", std::string(8192, ' ') + format_lock_record(1, now), false},
      {"read-only record of pid 1", format_lock_record(1, now), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create_folders(inbox_));
    write_text(lock_path(), c.content);
    // A file this user may not write is replaced; one it may write (root may write any) is
    // simply written.
    bool writable = true;
    if (c.read_only) {
      std::filesystem::permissions(lock_path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
      writable = static_cast<bool>(append_to_file(lock_path(), ""));
    }
    const std::uint64_t before = wall_clock_seconds();
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(lock->has_value());
    expect_own_record(before);
    EXPECT_EQ(log(), writable ? "" : "[lock] replacing " + lock_text() + ": not writable by this agent\n");
    release_update_lock(**lock);
    EXPECT_FALSE(path_exists(lock_path()));
    clear_log();
  }
}

// Whatever else stands at the lock's place is removed (a link, never what it points to) and
// replaced by a lock file; a FIFO is never waited on.
TEST_F(UpdateLockTest, SomethingOtherThanAFileAtTheLocksPlaceIsReplaced) {
  const std::filesystem::path outside = temp_ / "outside.txt";
  write_text(outside, "not the lock's");
  struct Case {
    const char* name;
    bool posix_only;
    std::function<bool(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"FIFO", true, [](const auto& p) { return testing::make_special_file(p, testing::SpecialKind::Fifo); }},
      {"socket", true, [](const auto& p) { return testing::make_special_file(p, testing::SpecialKind::Socket); }},
      {"empty folder", false, [](const auto& p) { return static_cast<bool>(create_folder(p)); }},
      // Wine makes no symbolic links.
      {"link to a file outside", true,
       [&](const auto& p) {
         std::filesystem::create_symlink(outside, p);
         return true;
       }},
      {"dangling link", true,
       [&](const auto& p) {
         std::filesystem::create_symlink(temp_ / "nothing", p);
         return true;
       }},
  };
  for (const Case& c : cases) {
    if (c.posix_only && testing::running_on_windows()) continue;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create_folders(inbox_));
    ASSERT_TRUE(c.make(lock_path()));
    const std::uint64_t before = wall_clock_seconds();
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(lock->has_value());
    Result<FileStatus> status = file_status(lock_path(), /*follow_links=*/false);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_regular);
    expect_own_record(before);
    EXPECT_EQ(log(), "[lock] replacing " + lock_text() + ": not a regular file\n");
    EXPECT_EQ(read_text(outside), "not the lock's");
    EXPECT_FALSE(path_exists(temp_ / "nothing"));
    release_update_lock(**lock);
    EXPECT_FALSE(path_exists(lock_path()));
    clear_log();
  }
}

TEST_F(UpdateLockTest, AFolderWithContentAtTheLocksPlaceFailsAndStays) {
  ASSERT_TRUE(create_folders(lock_path()));
  write_text(lock_path() / "kept.txt", "kept");
  Status expected = delete_empty_directory(lock_path());
  ASSERT_FALSE(expected);
  auto lock = acquire_update_lock(inbox_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "cannot create update lock: cannot replace " + lock_text() + ": " +
                                      expected.error().message);
  EXPECT_EQ(log(), "[lock] replacing " + lock_text() + ": not a regular file\n");
  EXPECT_EQ(read_text(lock_path() / "kept.txt"), "kept");
}

// A lock that another process holds is never taken nor removed, whatever its file says, and
// is free the moment that process dies.
TEST_F(UpdateLockTest, ALockHeldByAnotherProcessIsNeverTakenAndFreeWhenItDies) {
  testing::LockHolder holder(inbox_, temp_ / "ready");
  const std::string holders_record = read_text(lock_path());
  ASSERT_TRUE(parse_lock_record(holders_record)) << holders_record;
  Result<FileIdentity> held_file = file_identity(lock_path());
  ASSERT_TRUE(held_file);
  struct Case {
    const char* name;
    std::string content;  // empty with `keep`: the holder's own record
    bool keep;
  };
  const Case cases[] = {
      {"the holder's record", "", true},
      {"record of a process that has exited", format_lock_record(exited_pid(), 1), false},
      {"not a record", "garbage", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected_content = holders_record;
    if (!c.keep) {
      Status planted = write_file(lock_path(), c.content);
      if (testing::running_on_windows()) {
        // The holder shares its file for reading only.
        ASSERT_FALSE(planted);
        EXPECT_EQ(planted.error().kind, ErrorKind::SharingViolation) << planted.error().message;
      } else {
        ASSERT_TRUE(planted) << planted.error().message;
        expected_content = c.content;
      }
    }
    EXPECT_TRUE(update_lock_is_live(inbox_));
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(lock->has_value());
    EXPECT_EQ(log(), "[lock] update already in progress: " + lock_text() + "\n");
    EXPECT_EQ(read_text(lock_path()), expected_content);
    Result<FileIdentity> still = file_identity(lock_path());
    ASSERT_TRUE(still);
    EXPECT_TRUE(*still == *held_file);
    clear_log();
  }

  holder.kill();
  EXPECT_FALSE(update_lock_is_live(inbox_));
  const std::uint64_t before = wall_clock_seconds();
  auto lock = acquire_update_lock(inbox_);
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(lock->has_value());
  expect_own_record(before);
  EXPECT_EQ(log(), "");
}

// Agents that take and release the lock as fast as they can, threads of one process and
// separate processes, are never two holders at once: a holder deletes the file on release,
// and one that had opened it before takes its lock only to find another file at the path.
TEST_F(UpdateLockTest, RacingAgentsNeverHoldItTogether) {
  constexpr int THREADS = 4;
  const int rounds = testing::running_on_windows() ? 50 : 300;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        auto lock = acquire_update_lock(inbox_);
        if (!lock) {
          ++failures;
          continue;
        }
        if (!lock->has_value()) continue;
        const int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        std::this_thread::yield();
        --holders;
        release_update_lock(**lock);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(taken.load(), 0);

  const std::filesystem::path trace = temp_ / "trace";
  {
    std::vector<std::unique_ptr<testing::TestChild>> agents;
    for (int i = 0; i < 3; ++i) {
      agents.push_back(std::make_unique<testing::TestChild>(std::vector<std::string>{
          "--child-lock-rounds", path_to_text(inbox_), std::to_string(rounds), path_to_text(trace)}));
    }
    for (const auto& agent : agents) EXPECT_TRUE(testing::wait_until_gone(agent->pid(), 120000));
  }
  // Each "+" is followed by the "-" of the same agent before anyone else's line.
  const std::string lines = read_text(trace);
  ASSERT_NE(lines, "<missing>");
  std::size_t pairs = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string enter = lines.substr(at, end - at);
    ASSERT_TRUE(enter.starts_with("+")) << enter;
    const std::size_t next = lines.find('\n', end + 1);
    ASSERT_NE(next, std::string::npos) << enter;
    EXPECT_EQ(lines.substr(end + 1, next - end - 1), "-" + enter.substr(1));
    at = next + 1;
    ++pairs;
  }
  EXPECT_GT(pairs, 0u);
  EXPECT_FALSE(path_exists(lock_path()));
}

// The path names another file right after the lock was taken (a holder's release deleted the
// old one, or someone replaced it): taken again on the new file, a bounded number of times.
// On Windows the held file cannot be deleted, so it is never replaced.
TEST_F(UpdateLockTest, ALockFileReplacedWhileBeingTakenIsTakenAgain) {
  struct Case {
    const char* name;
    int replacements;
  };
  const Case cases[] = {{"replaced once", 1}, {"replaced every time", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int takings = 0;
    int refused = 0;
    auto lock = acquire_update_lock(inbox_, [&] {
      if (takings++ >= c.replacements) return;
      Status deleted = delete_file(lock_path());
      if (!deleted) {
        EXPECT_EQ(deleted.error().kind, ErrorKind::SharingViolation) << deleted.error().message;
        ++refused;
        return;
      }
      write_text(lock_path(), "another file");
    });
    if (testing::running_on_windows()) {
      EXPECT_EQ(refused, 1);
      ASSERT_TRUE(lock && lock->has_value());
      EXPECT_EQ(takings, 1);
    } else if (c.replacements == 1) {
      ASSERT_TRUE(lock && lock->has_value());
      EXPECT_EQ(takings, 2);
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message,
                "cannot acquire update lock: " + lock_text() + " kept changing while it was being taken");
      EXPECT_EQ(takings, 8);
      EXPECT_EQ(read_text(lock_path()), "another file");
      ASSERT_TRUE(delete_file(lock_path()));
      continue;
    }
    expect_own_record(0);
    release_update_lock(**lock);
    EXPECT_FALSE(path_exists(lock_path()));
  }
  EXPECT_EQ(log(), "");
}

TEST_F(UpdateLockTest, InboxThatCannotBeCreatedFailsWithTheFileSystemError) {
  write_text(temp_ / "App", "a file where the app root should be");
  auto lock = acquire_update_lock(inbox_);
  ASSERT_FALSE(lock);
  Status expected = create_folders(inbox_);
  ASSERT_FALSE(expected);
  EXPECT_EQ(lock.error().message, expected.error().message);
  EXPECT_EQ(log(), "");
}

TEST_F(UpdateLockTest, InboxWithoutWriteAccessFails) {
  ASSERT_TRUE(create_folders(inbox_));
  std::filesystem::permissions(inbox_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Where permissions do not bite (Windows attributes, a root user), there is nothing to see.
  Status probe = create_new_file(inbox_ / "probe", "");
  if (probe) {
    std::filesystem::permissions(inbox_, std::filesystem::perms::owner_all);
    GTEST_SKIP() << "the folder stays writable here";
  }
  auto lock = acquire_update_lock(inbox_);
  std::filesystem::permissions(inbox_, std::filesystem::perms::owner_all);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "cannot create update lock: " + probe.error().message);
  EXPECT_EQ(log(), "");
}

TEST_F(UpdateLockTest, ReleaseDeletesOnlyItsOwnFileAndOnlyOnce) {
  if (!testing::running_on_windows()) {
    // Someone put another file in the held one's place: not this lock's to delete.
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock && lock->has_value());
    write_text(temp_ / "other", "other");
    ASSERT_TRUE(rename_replace(temp_ / "other", lock_path()));
    release_update_lock(**lock);
    EXPECT_EQ(read_text(lock_path()), "other");
    ASSERT_TRUE(delete_file(lock_path()));
  }
  {
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock && lock->has_value());
    release_update_lock(**lock);
    EXPECT_FALSE(path_exists(lock_path()));
    // A later lock file in the same place is untouched by a second release and by the destructor.
    write_text(lock_path(), format_lock_record(current_pid(), 6));
    release_update_lock(**lock);
  }
  EXPECT_EQ(read_text(lock_path()), format_lock_record(current_pid(), 6));
}

TEST_F(UpdateLockTest, DestructorReleasesAndMovingHandsOverOwnership) {
  {
    std::optional<UpdateLock> kept;
    {
      auto lock = acquire_update_lock(inbox_);
      ASSERT_TRUE(lock && lock->has_value());
      kept = std::move(**lock);
    }
    EXPECT_TRUE(path_exists(lock_path()));  // the moved-from lock released nothing
    EXPECT_TRUE(kept->held());
    EXPECT_TRUE(update_lock_is_live(inbox_));
  }
  EXPECT_FALSE(path_exists(lock_path()));
  EXPECT_FALSE(update_lock_is_live(inbox_));
}

}  // namespace
}  // namespace brisvane
