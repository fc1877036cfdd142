// Running a step with a deadline and a way to release it.
#include "support/deadline.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brisvane::testing {

bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const std::function<void()>& release) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    in_time = ended.wait_for(lock, limit, [&] { return done; });
    // The work may be stuck more than once (a poll that opens the FIFO again): release it
    // until it ends, so the thread can be joined.
    while (!done) {
      lock.unlock();
      release();
      lock.lock();
      ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    }
  }
  worker.join();
  return in_time;
}

}  // namespace brisvane::testing
