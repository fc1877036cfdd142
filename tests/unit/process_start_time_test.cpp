// The start time the system keeps for a process, read through the platform layer.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/environment.h"
#include "platform/process_tree.h"
#include "process_test_children.h"

namespace brisvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Linux counts starts in ticks of 10 ms and cuts to them; a little more covers clock reads.
constexpr milliseconds START_TIME_PRECISION(100);

TEST(ProcessStartTimeTest, AChildStartsBetweenTheMomentsAroundItsStart) {
  const system_clock::time_point before = system_clock::now();
  testing::TestChild child(testing::sleeper_args());
  ASSERT_TRUE(testing::wait_until_running(child.pid()));
  const system_clock::time_point after = system_clock::now();

  std::optional<system_clock::time_point> started = process_start_time(child.pid());
  ASSERT_TRUE(started);
  EXPECT_GE(*started, before - START_TIME_PRECISION);
  EXPECT_LE(*started, after);

  std::optional<system_clock::time_point> own = process_start_time(current_pid());
  ASSERT_TRUE(own);
  EXPECT_LE(*own, before);
}

TEST(ProcessStartTimeTest, NoStartTimeWithoutAProcess) {
  std::uint32_t exited = 0;
  {
    testing::TestChild child(testing::sleeper_args(0));
    exited = child.pid();
    ASSERT_TRUE(testing::wait_until_gone(exited));
  }
  for (const std::uint32_t pid : {exited, 0u, 4294967295u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(process_start_time(pid));
  }
}

}  // namespace
}  // namespace brisvane
