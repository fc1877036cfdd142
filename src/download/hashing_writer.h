// A download's bytes written to its partial file and hashed (SHA-256 and BLAKE2b-512), each on a
// thread of its own, so that the thread receiving them only copies them, and the hashes are
// done when the last byte is in.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"
#include "platform/sha256.h"
#include "signature/file_hash.h"

namespace brisvane {

class HashingWriter {
 public:
  // The bytes go to the threads in blocks of this size, BLOCKS of them at most at a time: few
  // enough to keep the download's memory small, large enough that handing one over costs
  // little.
  static constexpr std::size_t BLOCK_BYTES = 131072;
  // With the signature's hash too when `with_signature`. Where no thread can be started, the
  // bytes are hashed and written in update itself.
  explicit HashingWriter(bool with_signature);
  // Waits for the threads; what is still unwritten is written first.
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // From now on the bytes taken are also written to `file`, from `offset` on, in order, and
  // handed to the disk (File::start_writeback) every few MiB. The bytes taken before (those
  // read back from a partial file) are hashed only. `file` must stay open until finish_writing.
  void write_to(File& file, std::uint64_t offset);
  // Takes the next bytes: copies them into a block, which the threads take once it is full;
  // waits only while every block is still being worked on (so at most 512 KiB are on their
  // way). Fails with the first write error.
  Status update(std::string_view bytes);
  // The bytes taken so far.
  std::uint64_t size() const { return size_; }
  // Waits until every byte taken is written; the first write error, if any. update must not be
  // called afterwards.
  Status finish_writing();
  // The hashes of every byte taken (the BLAKE2b-512 only when asked for), once the threads are
  // through; update must not be called afterwards.
  std::array<std::uint8_t, 32> finish_sha256();
  FileHash finish_blake2b();

 private:
  static constexpr std::size_t BLOCKS = 4;
  // How many written bytes are handed to the disk at a time.
  static constexpr std::uint64_t WRITEBACK_BYTES = 8 * 1048576;
  enum Role { SHA256 = 0, BLAKE2B = 1, WRITE = 2, ROLES = 3 };

  // Whether the block that `published_` names may be filled: every thread is through with the
  // block that used its place before. Called with mutex_ held.
  bool next_block_free() const;
  void publish();
  void finish();
  void run(Role role);
  // Writes one block at its offset; keeps the first error. Called by the writing thread (or by
  // update without threads).
  void write_block(std::string_view block, std::uint64_t offset);

  Sha256 sha_;
  std::unique_ptr<FileHasher> blake_;
  std::array<std::vector<char>, BLOCKS> blocks_;
  std::array<std::size_t, BLOCKS> lengths_{};
  // Where each block goes in the file; nothing for a block that is hashed only.
  std::array<std::optional<std::uint64_t>, BLOCKS> offsets_{};
  std::size_t filled_ = 0;        // bytes in the block being filled
  std::uint64_t published_ = 0;   // blocks handed to the threads
  std::array<std::uint64_t, ROLES> done_blocks_{};  // blocks each thread is through with
  std::array<bool, ROLES> active_{};
  bool finished_ = false;  // no more blocks will come
  bool joined_ = false;    // the threads are joined
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::thread, ROLES> threads_;
  std::uint64_t size_ = 0;
  File* file_ = nullptr;
  std::optional<std::uint64_t> write_offset_;  // of the next byte taken, once writing
  std::uint64_t written_back_ = 0;              // bytes handed to the disk up to here
  std::optional<Error> write_error_;            // guarded by mutex_ while threaded
  std::array<std::uint8_t, 32> sha256_{};
  bool sha256_done_ = false;
  std::optional<FileHash> blake2b_;
};

}  // namespace brisvane
