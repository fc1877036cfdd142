// Probing and stopping real processes, the waits with short timings, and the rule that the
// agent never stops itself or the processes it descends from.
#include "process/process_control.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process_tree.h"
#include "process_test_children.h"
#include "records/json_records.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::TestChild;
using testing::sleeper_args;
using testing::wait_until_gone;
using testing::wait_until_running;

// Runs process control against real child processes and judges it by which pids still run, how
// much time passed and what was logged. The waits take their limits from short_timings, so one
// that has to run out does so in 1.5 seconds, while tests of an early return raise exit_wait to 8
// seconds and check that far less time went by. The log is read through the fixture's state root.
// Tests that start a tree read the grandchild's pid from a file before they act on the parent,
// which proves that the tree is complete.
AgentTimings short_timings() {
  AgentTimings timings;
  timings.exit_wait = std::chrono::milliseconds(1500);
  timings.process_poll = std::chrono::milliseconds(50);
  timings.exit_settle = std::chrono::milliseconds(100);
  timings.kill_wait = std::chrono::milliseconds(3000);
  timings.reported_app_wait = std::chrono::milliseconds(3000);
  return timings;
}

// Member order matters: state_ is built from a path inside temp_, so temp_ has to be constructed
// before it and is destroyed after it.
class ProcessControlTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::ScopedStateRoot state_{temp_ / "state"};
};

TEST_F(ProcessControlTest, ProbeSeesARunningChildAndNotOneThatExited) {
  TestChild sleeper(sleeper_args());
  EXPECT_TRUE(wait_until_running(sleeper.pid()));
  EXPECT_TRUE(is_process_running(sleeper.pid()));
  EXPECT_TRUE(is_process_running(current_pid()));

  // An exited child the agent started must not linger as a process (a zombie on POSIX).
  TestChild quick(sleeper_args(0));
  EXPECT_TRUE(wait_until_gone(quick.pid()));
  // Neither 0 nor the largest 32-bit value names a running process, and the probe has to answer
  // false for both.
  for (std::uint32_t pid : {0u, 4294967295u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(is_process_running(pid));
  }
}

TEST_F(ProcessControlTest, KillProcessTreeEndsTheProcessAndItsDescendants) {
  TestChild parent({"--child-spawn-sleeper", path_to_text(temp_ / "grandchild.pid")});
  std::uint32_t grandchild = testing::read_pid_file(temp_ / "grandchild.pid");
  // read_pid_file returns 0 when the file never appears, so this stops the test before 0 is taken
  // for a grandchild.
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(is_process_running(parent.pid()));
  ASSERT_TRUE(is_process_running(grandchild));

  kill_process_tree(parent.pid());
  EXPECT_TRUE(wait_until_gone(parent.pid()));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST_F(ProcessControlTest, TheAgentNeverKillsItself) {
  kill_process_tree(current_pid());
  // Reaching this line is already most of the proof, since a kill that took effect would have
  // ended the test program.
  EXPECT_TRUE(is_process_running(current_pid()));
}

TEST_F(ProcessControlTest, LineageIsThisProcessThenItsParents) {
  std::filesystem::path report = temp_ / "lineage.txt";
  TestChild child({"--child-write-lineage", path_to_text(report)});
  ASSERT_TRUE(testing::wait_for_file(report));
  // The child writes one pid per line, itself first: child 500 started by test process 400 gives
  // "500\n400\n". Only the start is compared, because the ancestors above depend on how the tests
  // were launched.
  std::string expected_start = std::to_string(child.pid()) + "\n" + std::to_string(current_pid()) + "\n";
  EXPECT_TRUE(testing::read_text(report).starts_with(expected_start)) << testing::read_text(report);
  std::vector<std::uint32_t> lineage = agent_lineage();
  ASSERT_GE(lineage.size(), 1u);
  EXPECT_EQ(lineage.front(), current_pid());
}

// Without a pid, or with one that no application can have (which always runs and must
// never be stopped), there is nothing to wait for: only the settling pause.
TEST_F(ProcessControlTest, WaitWithoutAnAppPidOnlySettles) {
  for (const std::optional<std::uint32_t> pid : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0),
                                                 std::optional<std::uint32_t>(4), std::optional(current_pid())}) {
    SCOPED_TRACE(pid ? std::to_string(*pid) : "none");
    AgentTimings timings = short_timings();
    // The long exit wait exposes a mistaken wait: treating a running pid as the app would take
    // 8000 ms and break the 1000 ms bound below.
    timings.exit_wait = std::chrono::milliseconds(8000);
    std::uint64_t start = monotonic_millis();
    wait_for_app_exit(pid, timings);
    std::uint64_t took = monotonic_millis() - start;
    // The Windows tick behind the monotonic clock advances in steps of about 16 ms.
    EXPECT_GE(took + 20, 100u);
    EXPECT_LT(took, 1000u);
    EXPECT_EQ(testing::logged(state_), "");
  }
}

TEST_F(ProcessControlTest, WaitEndsWhenTheAppExits) {
  struct Case {
    const char* name;
    std::uint64_t lifetime_ms;
  };
  for (const Case& c : {Case{"exits late", 700}, Case{"already gone", 0}}) {
    SCOPED_TRACE(c.name);
    AgentTimings timings = short_timings();
    timings.exit_wait = std::chrono::milliseconds(8000);
    TestChild app(sleeper_args(c.lifetime_ms));
    // Even a child with a lifetime of 0 runs for a moment, so the "already gone" case has to see
    // it end before the clock starts.
    if (c.lifetime_ms == 0) {
      ASSERT_TRUE(wait_until_gone(app.pid()));
    }
    std::uint64_t start = monotonic_millis();
    wait_for_app_exit(app.pid(), timings);
    std::uint64_t took = monotonic_millis() - start;
    EXPECT_FALSE(is_process_running(app.pid()));
    // The 100 ms settling pause is due even when the app is already gone. The 20 allows for clock
    // steps: a reading of 84 passes as 104, one of 70 fails as 90.
    EXPECT_GE(took + 20, 100u);
    EXPECT_LT(took, 6000u);  // well before the exit wait ran out
    EXPECT_EQ(testing::logged(state_), "");
  }
}

TEST_F(ProcessControlTest, AppThatNeverExitsHasItsTreeStopped) {
  TestChild app({"--child-spawn-sleeper", path_to_text(temp_ / "grandchild.pid")});
  std::uint32_t grandchild = testing::read_pid_file(temp_ / "grandchild.pid");
  ASSERT_NE(grandchild, 0u);
  std::uint64_t start = monotonic_millis();
  wait_for_app_exit(app.pid(), short_timings());
  // The forced stop may come only after the full exit_wait of 1500 ms.
  EXPECT_GE(monotonic_millis() - start, 1500u);
  // Probed once, without polling, because the app has to be gone by the time the wait returns; the
  // grandchild is given longer.
  EXPECT_FALSE(is_process_running(app.pid()));
  EXPECT_TRUE(wait_until_gone(grandchild));
  EXPECT_EQ(testing::logged(state_),
            "[wait] pid " + std::to_string(app.pid()) + " still running; stopping its process tree\n");
}

TEST_F(ProcessControlTest, StopReportedAppEndsTheReportedProcessOnly) {
  struct Case {
    const char* name;
    bool write_file;
    bool with_pid;
    bool stopped;
  };
  const Case cases[] = {
      {"pid in the record", true, true, true},
      {"record without pid", true, false, false},
      {"no health file", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestChild app(sleeper_args());
    ASSERT_TRUE(wait_until_running(app.pid()));
    std::filesystem::path health = temp_ / "health.json";
    // The cases share one path. Without the removal, "no health file" would read the record left
    // by the case before it.
    std::filesystem::remove(health);
    if (c.write_file) {
      HealthRecord record;
      record.status = "failed";
      if (c.with_pid) record.pid = app.pid();
      testing::write_text(health, format_health_record(record));
    }
    std::uint64_t start = monotonic_millis();
    stop_reported_app(health, short_timings());
    if (c.stopped) {
      EXPECT_FALSE(is_process_running(app.pid()));
    } else {
      // With no pid to act on, the call has to return early, well below the 3000 ms of
      // reported_app_wait.
      EXPECT_LT(monotonic_millis() - start, 1000u);
      EXPECT_TRUE(is_process_running(app.pid()));
    }
    EXPECT_EQ(testing::logged(state_), "");
  }
}

TEST_F(ProcessControlTest, StopReportedAppIgnoresTheAgentsOwnPid) {
  std::filesystem::path health = temp_ / "health.json";
  testing::write_text(health, "{\"status\":\"failed\",\"pid\":" + std::to_string(current_pid()) + "}");
  std::uint64_t start = monotonic_millis();
  stop_reported_app(health, short_timings());
  // The own pid has to be dropped before any waiting, as this process cannot exit while the call
  // runs.
  EXPECT_LT(monotonic_millis() - start, 1000u);
  EXPECT_TRUE(is_process_running(current_pid()));
}

// A child of a sleeping test process stops its own parent as a run would: waiting for it as
// the app, or finding it named in a health file.
TEST_F(ProcessControlTest, AProcessTheAgentDescendsFromIsStoppedAloneOrNotAtAll) {
  struct Case {
    const char* how;
    bool parent_stopped;
  };
  for (const Case& c : {Case{"wait", true}, Case{"reported", false}}) {
    SCOPED_TRACE(c.how);
    // Each case has its own file, otherwise the second would find the first one's "done" and not
    // wait for its own guard.
    std::filesystem::path done = temp_ / (std::string(c.how) + ".done");
    TestChild parent({"--child-spawn-guard", path_to_text(done), c.how});
    // The agent survived its parent's stop when it reports back.
    ASSERT_TRUE(testing::wait_for_file(done, 20000));
    EXPECT_EQ(testing::read_text(done), "done");
    // As the awaited app, the parent is stopped alone, since ending its tree would take the guard
    // with it. When a health file names it, it is left running.
    if (c.parent_stopped) {
      EXPECT_TRUE(wait_until_gone(parent.pid()));
    } else {
      EXPECT_TRUE(is_process_running(parent.pid()));
    }
  }
}

}  // namespace
}  // namespace brisvane
