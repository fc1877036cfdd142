// The heartbeat: a call that cannot beat itself runs beside a thread that keeps beating, and a
// wait for another thread beats between short slices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/heartbeat.h"
#include "support/counting_heartbeat.h"

namespace brisvane {
namespace {

using testing::beating_thread;
using testing::beats;
using testing::CountingHeartbeat;
using testing::wait_for_beats;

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

// A wait through wait_with_heartbeat for another thread, which sets the flag under the lock
// and notifies once the waiter has beaten `beats_before_ready` times; a noisy one also
// notifies every few milliseconds before, as a worker does for each piece of work it ends.
TEST(HeartbeatTest, WaitForAnotherThreadBeatsBetweenSlicesUntilReady) {
  struct Case {
    const char* name;
    bool with_heartbeat;
    int beats_before_ready;  // -1: ready before the wait starts
    bool noisy = false;
  };
  const Case cases[] = {
      {"ready at once", true, -1},
      {"ready without waiting for beats", true, 0},
      {"ready after three beats", true, 3},
      {"ready after three beats, notified often before", true, 3, true},
      {"no heartbeat, ready at once", false, -1},
      {"no heartbeat, ready once notified", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CountingHeartbeat> counting;
    if (c.with_heartbeat) counting.emplace();
    beats = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = c.beats_before_ready < 0;
    int checks = 0;
    bool beaten = true;
    std::thread other;
    if (!ready) {
      other = std::thread([&] {
        if (c.noisy) {
          const std::uint64_t end = monotonic_millis() + 10000;
          while (beats.load() < c.beats_before_ready && monotonic_millis() < end) {
            changed.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }
        if (c.beats_before_ready > 0) beaten = wait_for_beats(c.beats_before_ready);
        const std::lock_guard lock(mutex);
        ready = true;
        changed.notify_all();
      });
    }
    const std::uint64_t start = monotonic_millis();
    {
      std::unique_lock lock(mutex);
      wait_with_heartbeat(changed, lock, [&] {
        ++checks;
        return ready;
      });
      EXPECT_TRUE(lock.owns_lock()) << "the wait returned without the lock";
      EXPECT_TRUE(ready);
    }
    const std::uint64_t waited = monotonic_millis() - start;
    if (other.joinable()) other.join();
    EXPECT_TRUE(beaten) << "the waiting thread did not beat while it waited";
    if (c.beats_before_ready > 0) {
      EXPECT_EQ(beating_thread.load(), std::this_thread::get_id());
    }
    if (c.beats_before_ready < 0) {
      EXPECT_EQ(beats.load(), 0);
      EXPECT_EQ(checks, 1);
    }
    // One beat after each slice and no more: the wait does not spin between them. A slice may
    // end early (a spurious wake-up), hence the margin.
    EXPECT_LE(beats.load(), static_cast<int>(waited / HEARTBEAT_SLICE_MILLIS) + 2) << "waited " << waited << " ms";
    if (!c.noisy) {
      EXPECT_LE(checks, 2 * beats.load() + 3);
    }
  }
}

}  // namespace
}  // namespace brisvane
