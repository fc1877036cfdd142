// Writing the files of a staging extraction on a thread of their own, hashing them on the way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"
#include "platform/sha256.h"
#include "zip/zip_entry_stream.h"

namespace brisvane {

// Writes the files an extraction decodes while it decodes the next bytes. The extraction fills
// a piece of a ring of memory and hands it over; one thread writes it to the file it belongs
// to while another computes the file's SHA-256 from the same bytes, so nothing written is read
// back. Pieces are taken from the ring one after another and come back in the same order, so
// the small files of a package share the ring rather than taking a buffer each. Memory is the
// ring's, whatever the package holds: RING_SIZE bytes, and at most JOB_LIMIT small records of
// work handed over. Each file is
// made, written, closed and given its permission bits through one handle, in the order handed
// over. A role that has no thread (the system refused one) does its work at once on the
// calling thread.
//
// The first failure (of making a folder or the file, writing, closing, setting permissions)
// is kept, and the work handed over after it is dropped; every later call that can fail
// returns it. Everything is called from one thread, the extraction's.
class ExtractWriter {
 public:
  // The largest piece: a whole entry fits one, so it is decoded into it in one call.
  static constexpr std::size_t BUFFER_SIZE = ZIP_WHOLE_ENTRY_LIMIT;
  // Room for three of the largest pieces: one being filled while two are written and hashed.
  static constexpr std::size_t RING_SIZE = 3 * BUFFER_SIZE;
  // Records of work (a file's start or end, a piece) handed over and not yet done by both roles.
  static constexpr std::size_t JOB_LIMIT = 256;

  // For an inventory of `file_count` files, whose positions name the files written.
  explicit ExtractWriter(std::size_t file_count);
  // Drops what has not been written yet and waits for the threads.
  ~ExtractWriter();
  ExtractWriter(const ExtractWriter&) = delete;
  ExtractWriter& operator=(const ExtractWriter&) = delete;

  // Starts the file listed at `index`: its folder is made (and its ancestors; looked up only
  // when it differs from the previous file's, as packages list a folder's files together),
  // then the file is created or truncated at `destination`. Once closed it gets `permissions`,
  // when given. Fails with the writer's first failure.
  Status begin_file(std::size_t index, std::filesystem::path destination,
                    std::optional<std::uint32_t> permissions);

  // A piece of the ring to fill with the current file's next bytes, of at least `wanted`
  // bytes (at most BUFFER_SIZE) and at most BUFFER_SIZE, waiting while the ring has no such
  // room (the progress window's heartbeat keeps beating meanwhile). Valid until the next
  // write(). Fails with the writer's first failure.
  Result<std::span<char>> buffer(std::size_t wanted);

  // Hands the first `count` bytes of the piece from buffer() over to be written.
  void write(std::size_t count);

  // Ends the current file: it is closed and given its permission bits.
  void end_file();

  // Waits until everything handed over is written and hashed (or dropped after a failure); the
  // writer's first failure, if any. The same answer on every later call.
  Status finish();

  // After a successful finish(): the SHA-256 (lower-case hex) of the bytes written to the file
  // listed at `index`; nothing when no file was written for it, or once a file was written
  // where an earlier one of this extraction lay (forget_digests).
  const std::optional<std::string>& digest(std::size_t index) const;

  // Drops every digest: a file may have been written over after it was hashed. The writer
  // does this itself when a file it starts is already there; the extraction when it writes
  // files of its own in the same folders.
  void forget_digests() { forgotten_ = true; }

 private:
  struct Job {
    enum class Kind { Begin, Data, End } kind = Kind::Data;
    std::size_t index = 0;  // Begin: the inventory position
    std::filesystem::path destination;
    std::optional<std::uint32_t> permissions;
    std::size_t offset = 0;  // Data: where its bytes lie in the ring
    std::size_t count = 0;   // Data: how many
  };

  // The two roles, each taking every job in order: one writes the files, one hashes them.
  enum Role : std::size_t { WRITING = 0, HASHING = 1, ROLE_COUNT = 2 };

  void submit(Job job);
  void run(Role role);
  // Does the role's share of the jobs handed over that it has not done yet, on this thread.
  void catch_up(Role role);
  // Does the role's share of one job, unless a job failed; keeps the first failure.
  void process(Role role, const Job& job);
  Status write_job(const Job& job);
  void hash_job(const Job& job);
  // Marks the role's next job done; a job both roles have done is let go.
  void pass(Role role);
  // Where a piece of at least `wanted` bytes can start now, if anywhere; with the lock held.
  std::optional<std::size_t> room_for(std::size_t wanted) const;
  // The first failure, or success.
  Status failure() const;

  std::unique_ptr<char[]> ring_;
  std::size_t piece_ = 0;  // where the piece buffer() gave last starts; the extraction's thread only

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was handed over, or the end came
  std::condition_variable room_;        // a job was done by both roles, or one failed; waited on
                                        // with the heartbeat
  std::deque<Job> jobs_;                // not yet done by both roles
  std::uint64_t first_job_ = 0;         // the number of jobs_.front() in the order handed over
  std::uint64_t next_job_[ROLE_COUNT] = {0, 0};  // each role's next job
  // Where the pieces handed over and not yet done by both roles start, oldest first, and where
  // the next one would start.
  std::deque<std::size_t> pieces_;
  std::size_t ring_head_ = 0;
  bool closing_ = false;
  bool abandoned_ = false;
  std::optional<Error> failure_;

  // The writing role's own, until finish() has joined its thread.
  std::optional<File> file_;
  std::filesystem::path destination_;
  std::optional<std::uint32_t> permissions_;
  std::filesystem::path made_folder_;
  bool rewritten_ = false;  // a file began where one already was
  // Each file is flushed before it closes where the volume is not flushed in one call later.
  const bool flush_each_file_ = !volume_flush_available();
  // The hashing role's own, until finish() has joined its thread.
  std::size_t hashed_index_ = 0;
  std::unique_ptr<Sha256> sha256_;
  std::vector<std::optional<std::string>> digests_;

  bool forgotten_ = false;  // the extraction's thread only
  bool finished_ = false;
  std::thread threads_[ROLE_COUNT];
};

}  // namespace brisvane
