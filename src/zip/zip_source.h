// Random-access byte sources an archive is read from: an open file, or bytes held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "platform/file_system.h"

namespace brisvane {

// Positional reads over a fixed-size byte sequence. Shared by an archive and its entry
// streams, so a stream stays valid even when the archive object is moved.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  // Reads up to buffer.size() bytes at `offset`; 0 at or past the end. Fails with the
  // system's error text.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) = 0;
  // The size measured when the source was made.
  virtual std::uint64_t size() const = 0;
};

// A source over an open file; fails with the system's error text when its size cannot be read.
Result<std::shared_ptr<ZipSource>> make_file_source(File file);

// The same over a file that others read too (positional reads never move it).
Result<std::shared_ptr<ZipSource>> make_file_source(std::shared_ptr<File> file);

// A source over `bytes`, kept in memory.
std::shared_ptr<ZipSource> make_memory_source(std::string bytes);

// Fills `buffer` from `offset`. Fails with the system's error text, or with `short_read_error`
// when the source ends first.
Status read_exact_at(ZipSource& source, std::uint64_t offset, std::span<char> buffer,
                     const char* short_read_error);

}  // namespace brisvane
