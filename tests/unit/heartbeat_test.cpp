// The heartbeat: a call that cannot beat itself runs beside a thread that keeps beating.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/heartbeat.h"

namespace brisvane {
namespace {

std::atomic<int> beats{0};
std::atomic<std::thread::id> beating_thread;

void count_beat() {
  beating_thread = std::this_thread::get_id();
  beats += 1;
}

// Sets the counting heartbeat for one test and removes it however the test ends.
class CountingHeartbeat {
 public:
  CountingHeartbeat() {
    beats = 0;
    beating_thread = std::thread::id();
    set_heartbeat(&count_beat);
  }
  ~CountingHeartbeat() { set_heartbeat(nullptr); }
  CountingHeartbeat(const CountingHeartbeat&) = delete;
  CountingHeartbeat& operator=(const CountingHeartbeat&) = delete;
};

// Blocks until the heartbeat has been called `count` times or 10 s have passed, as a call
// that never returns to its caller would (a join, a flush); true when the beats came.
bool wait_for_beats(int count) {
  const std::uint64_t end = monotonic_millis() + 10000;
  while (beats.load() < count) {
    if (monotonic_millis() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(HeartbeatTest, BlockingWorkRunsBesideTheBeatingThread) {
  CountingHeartbeat heartbeat;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id worker;
  bool beaten = false;
  std::atomic<bool> ended{false};
  run_with_heartbeat([&] {
    worker = std::this_thread::get_id();
    beaten = wait_for_beats(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ended = true;
  });
  EXPECT_TRUE(ended.load()) << "the call returned before its work had ended";
  EXPECT_TRUE(beaten) << "the caller did not beat while the work blocked";
  EXPECT_NE(worker, caller);
  EXPECT_EQ(beating_thread.load(), caller);
}

TEST(HeartbeatTest, WithoutAHeartbeatWorkRunsOnTheCallingThread) {
  set_heartbeat(nullptr);
  std::thread::id worker;
  run_with_heartbeat([&] { worker = std::this_thread::get_id(); });
  EXPECT_EQ(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace brisvane
