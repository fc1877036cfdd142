// Compressing a package's files on several threads, handed back in order for the ZIP writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"
#include "zip/zip_writer.h"

namespace brisvane {

// Compressed bytes kept in memory up to a limit and in a temporary file beyond it, so a large
// file costs no more memory than a small one. The temporary file is removed on destruction.
class CompressedSpill {
 public:
  CompressedSpill(std::filesystem::path overflow_path, std::size_t memory_limit);
  ~CompressedSpill();
  CompressedSpill(const CompressedSpill&) = delete;
  CompressedSpill& operator=(const CompressedSpill&) = delete;

  // Appends bytes; fails with "cannot write {overflow path}: {error}".
  Status append(std::string_view bytes);
  // Ends writing; reading starts from the first byte. Fails as append does.
  Status finish_writing();
  // The next bytes after finish_writing(); 0 at the end. Fails with "cannot read {overflow
  // path}: {error}".
  Result<std::size_t> read(std::span<char> buffer);
  // Whether the bytes went beyond the memory limit into the temporary file.
  bool overflowed() const { return overflowed_; }

 private:
  std::filesystem::path overflow_path_;
  std::size_t memory_limit_;
  std::string memory_;
  std::size_t memory_read_ = 0;
  std::optional<File> file_;
  bool overflowed_ = false;
};

// One file to compress: where it is, the size it had when the folder was scanned, and its
// entry name (for the codec's messages).
struct CompressionInput {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string entry_name;
};

// A compressed file ready for ZipWriter::add_precompressed_file.
struct CompressedFile {
  ZipCompressedData data;
  std::string sha256;  // of the content, lower-case hex
  std::unique_ptr<CompressedSpill> bytes;
};

struct CompressionSettings {
  ZipMethod method = ZipMethod::Zstd;
  std::optional<int> level;
  std::size_t workers = 1;
  // Files compressed ahead of the one the writer waits for, including it; bounds memory.
  std::size_t window = 2;
  std::size_t spill_memory = 2 * 1024 * 1024;  // per file, before its temporary file is used
  // The archive being written: codec errors name it, and temporary files are named after it
  // ("{archive}.{index}") so they sit in its folder.
  std::filesystem::path archive;
};

// Worker count for this machine: its hardware threads, at least 1 and at most 4.
std::size_t default_compression_workers();

// Reads, hashes and compresses the files on `settings.workers` threads, at most
// `settings.window` files ahead of the consumer, and hands them out in the given order. The
// workers stop early on an interrupt (see interrupt.h) or when the object is destroyed.
class ParallelCompressor {
 public:
  ParallelCompressor(std::vector<CompressionInput> files, CompressionSettings settings);
  // Stops the workers, waits for them and removes every temporary file.
  ~ParallelCompressor();
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  // Waits for the next file in order, passing the number of bytes read since the last call to
  // `progress` now and then (on the calling thread). Fails with "cannot read {path}: {error}",
  // "{path} changed while it was being packed", "interrupted", or "cannot write {archive or
  // temporary file}: {error}". Call once per file; after a failure, not again.
  Result<CompressedFile> next(const std::function<void(std::uint64_t)>& progress);

 private:
  void run();
  Result<CompressedFile> compress(std::size_t index);

  std::vector<CompressionInput> files_;
  CompressionSettings settings_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a file was finished
  std::condition_variable room_;   // the consumer moved on, or stopping
  std::vector<std::optional<Result<CompressedFile>>> slots_;  // file i in slot i % window
  std::size_t next_claim_ = 0;
  std::size_t next_deliver_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> bytes_read_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace brisvane
