// Decompressing reader of one archive entry's content, bounded by its declared sizes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "common/result.h"
#include "zip/zip_entry.h"
#include "zip/zip_source.h"

namespace brisvane {

// A Deflate or Zstandard entry whose compressed and decompressed sizes are both at most this
// is read from the archive in one piece, and decoded in one call when a read's buffer holds its
// whole declared size (Deflate by libdeflate, Zstandard by its single-pass decoding). Its data
// then reaches the caller in that one read, once proved, or not at all.
inline constexpr std::size_t ZIP_WHOLE_ENTRY_LIMIT = 4 * 1024 * 1024;

// Streams an entry's decompressed bytes through one fixed input buffer, whatever the entry's
// size. It reads no compressed byte beyond the entry's declared compressed size and yields no
// byte beyond its declared uncompressed size. The delivery of the last declared byte is held
// back until the data is proved to end there and to match the declared CRC-32, so a caller
// that reads exactly the declared size still sees every fault. Memory stays bounded whatever
// the entry declares: one 64 KiB input window, or for a whole entry one buffer of
// ZIP_WHOLE_ENTRY_LIMIT bytes, which is kept for the next whole entry.
class ZipEntryStream {
 public:
  // Sets up the decoder for `entry`, whose data lies in `source`. Fails with
  // "unsupported Zip archive: Compression method not supported" for methods other than
  // stored (0), Deflate (8), bzip2 (12) and Zstandard (93).
  static Result<ZipEntryStream> open(std::shared_ptr<ZipSource> source, const ZipEntry& entry);

  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();

  // Reads up to buffer.size() decompressed bytes; 0 means the end was reached and checked
  // (an empty buffer also reads 0). Fails with "Invalid checksum" on a CRC-32 mismatch,
  // "invalid Zip archive: {detail}" when the data is corrupt, truncated, longer or shorter
  // than declared, or with the system's I/O error text. After a failure every later read
  // fails the same way.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  struct State;
  explicit ZipEntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brisvane
