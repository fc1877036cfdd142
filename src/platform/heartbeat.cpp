// A heartbeat for long steps, shared by both platforms.
#include "platform/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"

namespace brisvane {
namespace {

std::atomic<HeartbeatFunction> heartbeat_function{nullptr};

// Windows marks a window as not responding after five seconds without message handling;
// beating every 50 ms also keeps its painting smooth.
constexpr std::uint64_t SLICE_MILLIS = 50;

}  // namespace

void set_heartbeat(HeartbeatFunction beat) { heartbeat_function.store(beat, std::memory_order_relaxed); }

void heartbeat() {
  if (HeartbeatFunction beat = heartbeat_function.load(std::memory_order_relaxed)) beat();
}

bool heartbeat_active() { return heartbeat_function.load(std::memory_order_relaxed) != nullptr; }

void sleep_with_heartbeat(std::uint64_t millis) {
  if (!heartbeat_active()) {
    sleep_millis(millis);
    return;
  }
  const std::uint64_t end = monotonic_millis() + millis;
  for (std::uint64_t now = monotonic_millis(); now < end; now = monotonic_millis()) {
    heartbeat();
    sleep_millis(std::min(SLICE_MILLIS, end - now));
  }
  heartbeat();
}

void run_with_heartbeat(const std::function<void()>& work) {
  if (!heartbeat_active()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread worker;
  try {
    worker = std::thread([&] {
      work();
      const std::lock_guard lock(mutex);
      done = true;
      finished.notify_one();
    });
  } catch (const std::system_error&) {
    work();
    return;
  }
  std::unique_lock lock(mutex);
  while (!finished.wait_for(lock, std::chrono::milliseconds(SLICE_MILLIS), [&] { return done; })) {
    lock.unlock();
    heartbeat();
    lock.lock();
  }
  lock.unlock();
  worker.join();
}

}  // namespace brisvane
