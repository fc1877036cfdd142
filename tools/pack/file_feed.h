// Reading and hashing files on a worker thread, ahead of the thread that compresses them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace brisvane {

// What the worker hands over next: a piece of the current file, the end of that file with
// its size and SHA-256, or the error that stopped the worker.
struct FeedItem {
  enum class Kind { Data, End, Failed };
  Kind kind = Kind::Data;
  std::vector<char> buffer;  // Data: the bytes are buffer[0, length)
  std::size_t length = 0;
  std::uint64_t size = 0;  // End: bytes the file held
  std::string sha256;      // End: lower-case hex
  Error error;             // Failed: "cannot read {path}: {error}"
};

// Reads the files in order on its own thread, hashing each, and hands their bytes over in
// chunks. At most `max_chunks` chunks exist at once, so memory stays fixed however large the
// files are; the worker waits while the consumer is behind. One consumer thread only.
class FileFeed {
 public:
  static constexpr std::size_t DEFAULT_CHUNK_SIZE = 256 * 1024;
  static constexpr std::size_t DEFAULT_MAX_CHUNKS = 16;

  explicit FileFeed(std::vector<std::filesystem::path> files, std::size_t chunk_size = DEFAULT_CHUNK_SIZE,
                    std::size_t max_chunks = DEFAULT_MAX_CHUNKS);
  // Stops the worker (wherever it is) and waits for it.
  ~FileFeed();
  FileFeed(const FileFeed&) = delete;
  FileFeed& operator=(const FileFeed&) = delete;

  // Blocks until the next item is ready. After an End item the next one belongs to the next
  // file; after a Failed item nothing more comes.
  FeedItem next();
  // Gives a Data item's buffer back for reuse.
  void recycle(std::vector<char> buffer);

 private:
  void run();
  bool take_buffer(std::vector<char>& buffer);
  void push(FeedItem item);

  std::vector<std::filesystem::path> files_;
  std::size_t chunk_size_;
  std::size_t max_chunks_;
  std::mutex mutex_;
  std::condition_variable ready_;      // an item was queued
  std::condition_variable recycled_;   // a buffer came back, or stopping
  std::deque<FeedItem> items_;
  std::vector<std::vector<char>> free_buffers_;
  std::size_t buffers_made_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace brisvane
