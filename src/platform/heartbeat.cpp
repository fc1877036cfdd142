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
    sleep_millis(std::min(HEARTBEAT_SLICE_MILLIS, end - now));
  }
  heartbeat();
}

void wait_with_heartbeat(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         const std::function<bool()>& ready) {
  if (!heartbeat_active()) {
    changed.wait(lock, ready);
    return;
  }
  // Each slice ends at a fixed time, however often the other thread notifies meanwhile.
  while (!changed.wait_for(lock, std::chrono::milliseconds(HEARTBEAT_SLICE_MILLIS), ready)) {
    // Without the lock: the beat handles the window's messages, and the thread waited for
    // needs the lock to say it is done.
    lock.unlock();
    heartbeat();
    lock.lock();
  }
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
  {
    std::unique_lock lock(mutex);
    wait_with_heartbeat(finished, lock, [&] { return done; });
  }
  // The work has ended: its thread only returns now.
  worker.join();
}

}  // namespace brisvane
