// A second thread that does one job at a time beside the caller: two digests of one read then
// cost the slower of the two rather than their sum.
#include "intake/paired_work.h"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/heartbeat.h"

namespace brisvane {

PairedWorker::PairedWorker() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
  }
}

// The thread waits for nothing but a job, and the last one handed over has been waited for:
// told to stop, it ends at once.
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
  wait_with_heartbeat(changed_, lock, [this] { return !pending_; });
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

namespace {

// The first failing index from `first` on, every `stride`-th, with its error.
std::optional<std::pair<std::size_t, Error>> first_failure(std::size_t count, std::size_t first, std::size_t stride,
                                                           const std::function<Status(std::size_t)>& check) {
  for (std::size_t i = first; i < count; i += stride) {
    if (Status checked = check(i); !checked) return std::pair{i, std::move(checked.error())};
  }
  return std::nullopt;
}

}  // namespace

Status first_failure_on_two_threads(std::size_t count, const std::function<Status(std::size_t)>& check) {
  std::optional<std::pair<std::size_t, Error>> theirs;
  std::optional<std::pair<std::size_t, Error>> ours;
  PairedWorker worker;
  if (count > 1 && worker.running()) {
    worker.start([&] { theirs = first_failure(count, 1, 2, check); });
    ours = first_failure(count, 0, 2, check);
    worker.wait();
  } else {
    ours = first_failure(count, 0, 1, check);
  }
  if (theirs && (!ours || theirs->first < ours->first)) ours = std::move(theirs);
  if (ours) return std::unexpected(std::move(ours->second));
  return {};
}

}  // namespace brisvane
