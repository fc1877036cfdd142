// The extraction's writer: a ring of buffers handed over in order, written by one thread and
// hashed by another.
#include "transaction/extract_writer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/digest.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"

namespace brisvane {

// Not zero-filled: only bytes decoded into the ring are ever written from it.
ExtractWriter::ExtractWriter(std::size_t file_count)
    : ring_(std::make_unique_for_overwrite<char[]>(RING_SIZE)), digests_(file_count) {
  for (const Role role : {WRITING, HASHING}) {
    try {
      threads_[role] = std::thread([this, role] { run(role); });
    } catch (const std::system_error&) {
      // No thread for this role: submit() does its share of each job at once.
    }
  }
}

// Abandoned, each thread ends once the job it does (if any) is done: one piece at most.
ExtractWriter::~ExtractWriter() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

Status ExtractWriter::begin_file(std::size_t index, std::filesystem::path destination,
                                 std::optional<std::uint32_t> permissions) {
  RETURN_IF_ERROR(failure());
  Job job;
  job.kind = Job::Kind::Begin;
  job.index = index;
  job.destination = std::move(destination);
  job.permissions = permissions;
  submit(std::move(job));
  return {};
}

Result<std::span<char>> ExtractWriter::buffer(std::size_t wanted) {
  wanted = std::clamp<std::size_t>(wanted, 1, BUFFER_SIZE);
  std::size_t start = 0;
  std::size_t end = 0;
  {
    std::unique_lock lock(mutex_);
    wait_with_heartbeat(room_, lock, [&] { return failure_ || room_for(wanted); });
    if (failure_) return std::unexpected(*failure_);
    start = *room_for(wanted);
    // The piece reaches to the oldest piece still in use, or to the ring's end.
    end = !pieces_.empty() && pieces_.front() > start ? pieces_.front() : RING_SIZE;
  }
  piece_ = start;
  return std::span<char>(ring_.get() + start, std::min(end - start, BUFFER_SIZE));
}

std::optional<std::size_t> ExtractWriter::room_for(std::size_t wanted) const {
  // Pieces in use run from the oldest one forward, wrapping at the ring's end, to the head.
  if (pieces_.empty()) return 0;
  const std::size_t oldest = pieces_.front();
  if (ring_head_ > oldest) {
    if (RING_SIZE - ring_head_ >= wanted) return ring_head_;
    if (oldest >= wanted) return 0;  // the rest of the ring's end stays unused this round
    return std::nullopt;
  }
  if (ring_head_ < oldest && oldest - ring_head_ >= wanted) return ring_head_;
  return std::nullopt;  // the head has caught up with the oldest piece: the ring is full
}

void ExtractWriter::write(std::size_t count) {
  if (count == 0) return;
  Job job;
  job.kind = Job::Kind::Data;
  job.offset = piece_;
  job.count = count;
  submit(std::move(job));
}

void ExtractWriter::end_file() {
  Job job;
  job.kind = Job::Kind::End;
  submit(std::move(job));
}

Status ExtractWriter::finish() {
  if (!finished_) {
    finished_ = true;
    {
      std::unique_lock lock(mutex_);
      closing_ = true;
      work_ready_.notify_all();
      // The last buffers can take a moment on a slow disk; the progress window must keep
      // answering. A job is let go once both roles have done it (or dropped it after a failure).
      wait_with_heartbeat(room_, lock, [&] { return jobs_.empty(); });
    }
    // Closing, with no job left, each thread ends at once.
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // The threads have ended (or never ran): what they left is read without a lock from here on.
  if (failure_) return std::unexpected(*failure_);
  return {};
}

const std::optional<std::string>& ExtractWriter::digest(std::size_t index) const {
  static const std::optional<std::string> none;
  return forgotten_ || rewritten_ ? none : digests_[index];
}

void ExtractWriter::submit(Job job) {
  {
    std::unique_lock lock(mutex_);
    // Many empty files in a row hand over no buffer to wait for: the records are bounded too.
    wait_with_heartbeat(room_, lock, [&] { return jobs_.size() < JOB_LIMIT; });
    if (job.kind == Job::Kind::Data) {
      pieces_.push_back(job.offset);
      ring_head_ = job.offset + job.count;
    }
    jobs_.push_back(std::move(job));
  }
  work_ready_.notify_all();
  for (const Role role : {WRITING, HASHING}) {
    if (!threads_[role].joinable()) catch_up(role);
  }
}

void ExtractWriter::run(Role role) {
  for (;;) {
    const Job* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return abandoned_ || closing_ || next_job_[role] < first_job_ + jobs_.size(); });
      if (abandoned_ || next_job_[role] == first_job_ + jobs_.size()) break;
      // Elements of a deque stay where they are as others are added at its back, and this one
      // is let go only once both roles have done it.
      job = &jobs_[next_job_[role] - first_job_];
    }
    process(role, *job);
    pass(role);
  }
  // A file left open by an abandoned extraction is closed here, on the thread that wrote it.
  if (role == WRITING) file_.reset();
}

void ExtractWriter::catch_up(Role role) {
  for (;;) {
    const Job* job = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (next_job_[role] == first_job_ + jobs_.size()) return;
      job = &jobs_[next_job_[role] - first_job_];
    }
    process(role, *job);
    pass(role);
  }
}

void ExtractWriter::pass(Role role) {
  bool let_go = false;
  {
    const std::lock_guard lock(mutex_);
    const std::uint64_t done = next_job_[role]++;
    const Role other = role == WRITING ? HASHING : WRITING;
    // Each role does the jobs in order, so the one both have now done is the front one.
    if (next_job_[other] > done) {
      if (jobs_.front().kind == Job::Kind::Data) pieces_.pop_front();
      jobs_.pop_front();
      ++first_job_;
      let_go = true;
    }
  }
  if (let_go) room_.notify_one();
}

Status ExtractWriter::failure() const {
  const std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void ExtractWriter::process(Role role, const Job& job) {
  if (!failure()) return;
  if (role == HASHING) {
    hash_job(job);
    return;
  }
  if (Status written = write_job(job); !written) {
    {
      const std::lock_guard lock(mutex_);
      failure_ = written.error();
    }
    // The extraction may be waiting for room: it must see the failure.
    room_.notify_one();
  }
}

Status ExtractWriter::write_job(const Job& job) {
  switch (job.kind) {
    case Job::Kind::Begin: {
      destination_ = job.destination;
      permissions_ = job.permissions;
      if (std::filesystem::path folder = job.destination.parent_path(); folder != made_folder_) {
        RETURN_IF_ERROR(create_folders(folder));
        made_folder_ = std::move(folder);
      }
      // Inventory keys are unique, so a file already there is an earlier one of this
      // extraction under a name the file system takes for the same (its case rules differ
      // from the keys'): its digest would describe bytes about to be replaced.
      if (file_status(job.destination, /*follow_links=*/false)) rewritten_ = true;
      ASSIGN_OR_RETURN(File file, File::create(job.destination));
      file_.emplace(std::move(file));
      return {};
    }
    case Job::Kind::Data:
      return file_->write_all(std::string_view(ring_.get() + job.offset, job.count));
    case Job::Kind::End: {
      // Flushed through the handle that wrote it, where the volume is not flushed at once
      // later: a scanner may hold the file with read sharing only once it is closed.
      if (flush_each_file_) {
        if (Status flushed = file_->flush(); !flushed) {
          return prefix_error("cannot flush " + path_to_text(destination_) + ": ", flushed.error());
        }
      }
      Status closed = file_->close();
      file_.reset();
      RETURN_IF_ERROR(closed);
      if (permissions_) RETURN_IF_ERROR(set_permissions(destination_, *permissions_));
      return {};
    }
  }
  return {};
}

void ExtractWriter::hash_job(const Job& job) {
  switch (job.kind) {
    case Job::Kind::Begin:
      hashed_index_ = job.index;
      sha256_ = std::make_unique<Sha256>();
      return;
    case Job::Kind::Data:
      sha256_->update(std::string_view(ring_.get() + job.offset, job.count));
      return;
    case Job::Kind::End:
      digests_[hashed_index_] = to_hex(sha256_->finish());
      sha256_.reset();
      return;
  }
}

}  // namespace brisvane
