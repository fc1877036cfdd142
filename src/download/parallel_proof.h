// The SHA-256 and BLAKE2b-512 of a download's bytes, each computed on a thread of its own, so
// that the thread receiving the bytes only copies them and the hashes are done at its end.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "signature/file_hash.h"

namespace brisvane {

class ParallelProof {
 public:
  // With the signature's hash too when `with_signature`. Where no thread can be started, the
  // hashes are computed in update itself.
  explicit ParallelProof(bool with_signature);
  ~ParallelProof();
  ParallelProof(const ParallelProof&) = delete;
  ParallelProof& operator=(const ParallelProof&) = delete;

  // Takes the next bytes: copies them into a block, which the hashers take once it is full;
  // waits only while every block is still being hashed.
  void update(std::string_view bytes);
  // The bytes taken so far.
  std::uint64_t size() const { return size_; }
  // The hashes of every byte taken (the BLAKE2b-512 only when asked for), once the hashers are
  // through; update must not be called afterwards.
  std::array<std::uint8_t, 32> finish_sha256();
  FileHash finish_blake2b();

 private:
  static constexpr std::size_t BLOCKS = 4;
  static constexpr std::size_t BLOCK_BYTES = 262144;
  enum Role { SHA256 = 0, BLAKE2B = 1 };

  // Whether the block that `published_` names may be filled: every hasher is through with
  // the block that used its place before. Called with mutex_ held.
  bool next_block_free() const;
  void publish();
  void finish();
  void run(Role role);

  Sha256 sha_;
  std::unique_ptr<FileHasher> blake_;
  std::array<std::vector<char>, BLOCKS> blocks_;
  std::array<std::size_t, BLOCKS> lengths_{};
  std::size_t filled_ = 0;     // bytes in the block being filled
  std::uint64_t published_ = 0;  // blocks handed to the hashers
  std::array<std::uint64_t, 2> hashed_{};  // blocks each hasher is through with
  std::array<bool, 2> active_{};
  bool finished_ = false;  // no more blocks will come
  bool done_ = false;      // the threads are joined and the digests made
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::thread, 2> threads_;
  std::uint64_t size_ = 0;
  std::array<std::uint8_t, 32> sha256_{};
  bool sha256_done_ = false;
  std::optional<FileHash> blake2b_;
};

}  // namespace brisvane
