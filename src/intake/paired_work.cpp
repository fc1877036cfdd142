// A second thread that does one job at a time beside the caller: two digests of one read then
// cost the slower of the two rather than their sum.
#include "intake/paired_work.h"

#include <system_error>

namespace brisvane {

PairedWorker::PairedWorker() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
  }
}

PairedWorker::~PairedWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PairedWorker::start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    pending_ = true;
  }
  changed_.notify_all();
}

void PairedWorker::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
}

void PairedWorker::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    std::function<void()> job = std::move(job_);
    lock.unlock();
    job();
    lock.lock();
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace brisvane
