// Work on two threads: the first failure in index order, whichever thread meets it, and a
// caller that keeps beating the heartbeat while it waits for the second thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <string>

#include "intake/paired_work.h"
#include "support/counting_heartbeat.h"

namespace brisvane {
namespace {

TEST(PairedWorkTest, ReportsTheFailureOfTheLowestIndex) {
  struct Case {
    const char* name;
    std::size_t count;
    std::set<std::size_t> failing;
    std::string expected;  // the failure's message, or empty for success
  };
  const Case cases[] = {
      {"nothing to check", 0, {}, ""},
      {"one index", 1, {0}, "index 0 failed"},
      {"all pass", 7, {}, ""},
      {"an odd index only", 7, {3}, "index 3 failed"},
      {"an even index before an odd one", 7, {2, 5}, "index 2 failed"},
      {"an odd index before an even one", 7, {1, 4}, "index 1 failed"},
      {"the last index", 8, {7}, "index 7 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status result = first_failure_on_two_threads(c.count, [&](std::size_t i) -> Status {
      if (c.failing.contains(i)) return make_error("index " + std::to_string(i) + " failed");
      return {};
    });
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.expected);
    }
  }
}

// A long check at an odd index runs on the second thread: the caller, done with its own
// share, must go on beating until it ends, or the progress window stops answering.
TEST(PairedWorkTest, CallerBeatsWhileTheSecondThreadWorks) {
  testing::CountingHeartbeat heartbeat;
  bool beaten = false;
  const Status result = first_failure_on_two_threads(2, [&](std::size_t i) -> Status {
    if (i == 1) beaten = testing::wait_for_beats(3, std::chrono::milliseconds(5000));
    return {};
  });
  EXPECT_TRUE(result);
  EXPECT_TRUE(beaten) << "the caller did not beat while it waited for the second thread";
}

}  // namespace
}  // namespace brisvane
