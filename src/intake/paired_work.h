// A second thread that does one job at a time beside the caller: two digests of one read then
// cost the slower of the two rather than their sum.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "common/result.h"

namespace brisvane {

class PairedWorker {
 public:
  // Starts the thread; when the system refuses one, running() is false and the caller does
  // both jobs itself.
  PairedWorker();
  ~PairedWorker();
  PairedWorker(const PairedWorker&) = delete;
  PairedWorker& operator=(const PairedWorker&) = delete;

  bool running() const { return thread_.joinable(); }
  // Hands `job` to the thread; the previous job must have been waited for.
  void start(std::function<void()> job);
  // Returns once the job handed over last has run; an open progress window keeps answering
  // meanwhile.
  void wait();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs `check` for every index below `count`, the even ones on the calling thread and the odd
// ones on a second (all on the caller when the system refuses a thread), each side stopping at
// its first failure. Returns the failure of the lowest index, so the result is the one a single
// pass in order would give. `check` must be safe to call from two threads at once. The
// calling thread beats the heartbeat while it waits for the second one.
Status first_failure_on_two_threads(std::size_t count, const std::function<Status(std::size_t)>& check);

}  // namespace brisvane
