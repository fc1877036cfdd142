// Reading ZIP archives (ZIP64 included): the central directory, entries and their content streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"
#include "zip/zip_entry.h"
#include "zip/zip_entry_stream.h"
#include "zip/zip_source.h"

namespace brisvane {

// An open archive: its central directory held in memory, its data read on demand. Not safe
// for concurrent use: opening entries shares one read-ahead window of local headers. Structural
// faults fail with "invalid Zip archive: {detail}", features this reader lacks with
// "unsupported Zip archive: {detail}", and I/O with the system's error text.
class ZipArchive {
 public:
  // Opens the file and reads its end records and whole central directory (keeping what each
  // header says, not the directory's bytes). Fails with the
  // system's error text when the file cannot be opened or read; "unsupported Zip archive:
  // Support for multi-disk files is not implemented" for a split archive; "invalid Zip
  // archive: Could not find central directory end" when there is no end record, and other
  // "invalid Zip archive" texts for a broken central directory.
  static Result<ZipArchive> open(const std::filesystem::path& path);
  // The same over a file already open for reading.
  static Result<ZipArchive> open(File file);
  // The same over archive bytes held in memory.
  static Result<ZipArchive> open_bytes(std::string bytes);
  // The same over any byte source. However large a central directory the end records claim,
  // it is read through one buffer of at most 1 MiB; a claim that exceeds the file fails with
  // "invalid Zip archive: Invalid central directory size or offset", one that disagrees with
  // the entry count with "invalid Zip archive: Invalid central directory header", before any
  // of it is read.
  static Result<ZipArchive> open_source(std::shared_ptr<ZipSource> source);

  std::size_t entry_count() const { return records_.size(); }

  // Opens entry `index` (central-directory order): reads and checks its local header and
  // reports it. Fails with "invalid Zip archive: Invalid local file header" (or another
  // structural detail), "unsupported Zip archive: Password required to decrypt file" for an
  // encrypted entry, "unsupported Zip archive: Compression method not supported" for a method
  // other than 0, 8, 12 and 93, or the system's error text.
  Result<ZipEntry> entry(std::size_t index) const;

  // A stream of the entry's decompressed content; see ZipEntryStream for its checks. The
  // stream shares the archive's file and may outlive the ZipArchive object.
  Result<ZipEntryStream> open_stream(const ZipEntry& entry) const;

  // The entry's whole content, read through its stream (so no more than its declared
  // uncompressed size is ever held). Fails as the stream does.
  Result<std::string> read_entry(const ZipEntry& entry) const;

 private:
  // What the central directory says about one entry.
  struct Record {
    std::string raw_name;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
  };

  // The fixed part of entry `index`'s local header, served from the read-ahead window.
  Result<const char*> local_header(std::size_t index) const;

  std::shared_ptr<ZipSource> source_;
  std::vector<Record> records_;
  // Entry data lies before the central directory; nothing of an entry may reach past this.
  std::uint64_t data_limit_ = 0;
  // Local headers of neighbouring small entries, read together: one read per header would
  // make opening every entry of a large package cost a system call each.
  mutable std::string window_;
  mutable std::uint64_t window_start_ = 0;
};

}  // namespace brisvane
