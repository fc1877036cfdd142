// The update lock: creation, the live and stale rules, the error texts and release.
#include "process/update_lock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "process_test_children.h"
#include "records/json_records.h"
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

  // Writes a lock file last written `age` ago (negative: in the future).
  void write_lock(const std::string& content, std::chrono::seconds age = std::chrono::seconds(0)) {
    write_text(lock_path(), content);
    ASSERT_TRUE(set_last_written_at(lock_path(), std::chrono::system_clock::now() - age));
  }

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
    auto record = parse_lock_record(read_text(lock_path()));
    ASSERT_TRUE(record) << read_text(lock_path());
    EXPECT_EQ(read_text(lock_path()), format_lock_record(current_pid(), record->started_at));
    EXPECT_GE(record->started_at, before);
    EXPECT_LE(record->started_at, wall_clock_seconds());
  }

  testing::TempDir temp_;
  testing::ScopedStateRoot state_{temp_ / "state"};
  std::filesystem::path inbox_ = temp_ / "App" / "updata";
};

TEST_F(UpdateLockTest, FreeInboxIsCreatedAndLockedWithTheCompactRecord) {
  std::uint64_t before = wall_clock_seconds();
  auto lock = acquire_update_lock(inbox_);
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ((*lock)->path(), lock_path());
  std::string content = read_text(lock_path());
  EXPECT_TRUE(content.starts_with("{\"pid\":" + std::to_string(current_pid()) + ",\"started_at\":")) << content;
  EXPECT_TRUE(content.ends_with("}")) << content;
  expect_own_record(before);
  EXPECT_EQ(log(), "");

  release_update_lock(**lock);
  EXPECT_FALSE(path_exists(lock_path()));
  EXPECT_FALSE((*lock)->held());
}

TEST_F(UpdateLockTest, LockOfAnExitedProcessIsRemovedAndTaken) {
  std::uint64_t before = wall_clock_seconds();
  write_lock(format_lock_record(exited_pid(), 1700000000));
  auto lock = acquire_update_lock(inbox_);
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(lock->has_value());
  expect_own_record(before);
  EXPECT_EQ(log(), "[lock] removing stale lock " + lock_text() + "\n");
}

// A running process holds the lock only if it could have written the record: a process that
// started after the record's time got its id from the system after the writer had gone.
TEST_F(UpdateLockTest, LockOfARunningProcessIsHeldUnlessItStartedAfterTheRecord) {
  const std::uint64_t before_start = wall_clock_seconds();
  testing::TestChild other_agent(testing::sleeper_args());
  ASSERT_TRUE(testing::wait_until_running(other_agent.pid()));
  const std::uint64_t after_start = wall_clock_seconds();
  struct Case {
    const char* name;
    std::uint64_t started_at;
    bool held;
  };
  const Case cases[] = {
      {"record written after the process started", after_start, true},
      {"record written an hour after the process started", after_start + 3600, true},
      {"record written before the process started", before_start - 3, false},
      {"record from 1970", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = format_lock_record(other_agent.pid(), c.started_at);
    write_lock(record, std::chrono::seconds(3600));
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(lock->has_value(), !c.held);
    if (c.held) {
      EXPECT_EQ(read_text(lock_path()), record);
      EXPECT_EQ(log(), "[lock] update already in progress: " + lock_text() + "\n");
    } else {
      EXPECT_EQ(log(), "[lock] removing stale lock " + lock_text() + "\n");
      if (lock->has_value()) release_update_lock(**lock);
    }
    (void)delete_file(lock_path());
    (void)delete_file(state_.log_path());
  }
}

// No agent can hold these: this process (an earlier agent whose pid the system has given to
// this one), and the pids of the system itself, which always run.
TEST_F(UpdateLockTest, LockNamingThisProcessOrTheSystemIsStale) {
  for (const std::uint32_t pid : {current_pid(), 0u, 4u}) {
    SCOPED_TRACE(pid);
    write_lock(format_lock_record(pid, 1700000000));
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(lock->has_value());
    EXPECT_EQ(log(), "[lock] removing stale lock " + lock_text() + "\n");
    release_update_lock(**lock);
    ASSERT_TRUE(delete_file(state_.log_path()));
  }
}

// Waits until the wall clock is early in its second. A file written 29.6 s before then was
// written late in its own second, so whole seconds read off the clock make it 30 s old.
void wait_for_early_in_second() {
  using namespace std::chrono;
  for (int i = 0; i < 200; ++i) {
    const auto into_second = system_clock::now().time_since_epoch() % seconds(1);
    if (into_second >= milliseconds(50) && into_second < milliseconds(300)) return;
    sleep_millis(10);
  }
}

TEST_F(UpdateLockTest, LockWithoutUsableRecordIsStaleFromThirtySeconds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string content;
    milliseconds age;
    bool stale;
  };
  const Case cases[] = {
      {"empty, 10 s", "", milliseconds(10000), false},
      {"invalid JSON, 10 s", "{\"pid\":", milliseconds(10000), false},
      {"empty, 28 s", "", milliseconds(28000), false},
      {"empty, 29.6 s", "", milliseconds(29600), false},
      {"empty, 30.4 s", "", milliseconds(30400), true},
      {"empty, 31 s", "", milliseconds(31000), true},
      {"invalid JSON, 31 s", "not a record", milliseconds(31000), true},
      {"not a record, written in the future", "{}", milliseconds(-120000), true},
      {"oversized, 10 s", std::string(8192, ' ') + "{\"pid\":1,\"started_at\":2}", milliseconds(10000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    testing::ScopedStateRoot state(temp / "state");
    std::filesystem::path inbox = temp / "updata";
    std::filesystem::path lock_file = inbox / ".update-agent.lock";
    write_text(lock_file, c.content);
    if (c.age % std::chrono::seconds(1) != milliseconds(0)) wait_for_early_in_second();
    // Set through the platform: the C++ library sets whole seconds only on Windows.
    ASSERT_TRUE(set_last_written_at(lock_file, std::chrono::system_clock::now() - c.age));

    auto lock = acquire_update_lock(inbox);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(lock->has_value(), c.stale);
    EXPECT_EQ(testing::logged(state), c.stale ? "[lock] removing stale lock " + path_to_text(lock_file) + "\n"
                                            : "[lock] update already in progress: " + path_to_text(lock_file) + "\n");
    if (!c.stale) {
      EXPECT_EQ(read_text(lock_file), c.content);
    }
  }
}

TEST_F(UpdateLockTest, LiveLockWrittenAfterTheStaleRemovalWins) {
  testing::TestChild other_agent(testing::sleeper_args());
  ASSERT_TRUE(testing::wait_until_running(other_agent.pid()));
  write_lock("", std::chrono::seconds(60));
  const std::string record = format_lock_record(other_agent.pid(), wall_clock_seconds());
  auto lock = acquire_update_lock(inbox_, [&] { write_text(lock_path(), record); });
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_FALSE(lock->has_value());
  EXPECT_EQ(read_text(lock_path()), record);
  EXPECT_EQ(log(), "[lock] removing stale lock " + lock_text() + "\n[lock] update already in progress: " +
                       lock_text() + "\n");
}

TEST_F(UpdateLockTest, StaleLockCreatedAgainAfterEachRemovalGivesUpAfterTwo) {
  const std::string dead = format_lock_record(exited_pid(), 1);
  write_lock(dead);
  int removals = 0;
  auto lock = acquire_update_lock(inbox_, [&] {
    ++removals;
    write_text(lock_path(), dead);
  });
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "cannot acquire update lock after removing a stale lock");
  EXPECT_EQ(removals, 2);
  const std::string removal = "[lock] removing stale lock " + lock_text() + "\n";
  EXPECT_EQ(log(), removal + removal);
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

TEST_F(UpdateLockTest, ReleaseDeletesOnlyThisAgentsRecordAndOnlyOnce) {
  {
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock && lock->has_value());
    // Another agent took over a lock it judged stale: not ours to delete.
    const std::string other = format_lock_record(current_pid() + 1, 5);
    write_text(lock_path(), other);
    release_update_lock(**lock);
    EXPECT_EQ(read_text(lock_path()), other);
  }
  std::filesystem::remove(lock_path());
  {
    auto lock = acquire_update_lock(inbox_);
    ASSERT_TRUE(lock && lock->has_value());
    release_update_lock(**lock);
    EXPECT_FALSE(path_exists(lock_path()));
    // A later lock in the same place is untouched by a second release and by the destructor.
    write_text(lock_path(), format_lock_record(current_pid(), 6));
    release_update_lock(**lock);
  }
  EXPECT_TRUE(path_exists(lock_path()));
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
  }
  EXPECT_FALSE(path_exists(lock_path()));
}

}  // namespace
}  // namespace brisvane
