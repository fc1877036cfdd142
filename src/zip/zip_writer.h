// Writing ZIP archives deterministically, streaming each entry through fixed buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"
#include "zip/zip_format.h"

namespace brisvane {

enum class ZipMethod : std::uint16_t {
  Stored = ZIP_METHOD_STORED,
  Deflate = ZIP_METHOD_DEFLATE,
  Bzip2 = ZIP_METHOD_BZIP2,
  Zstd = ZIP_METHOD_ZSTD,
};

struct ZipFileOptions {
  ZipMethod method = ZipMethod::Deflate;
  // Codec level; empty for the codec's default (Deflate 6, bzip2 9, Zstandard 3). Deflate
  // takes 0 to 9, bzip2 1 to 9 (its block size), Zstandard its own level range.
  std::optional<int> level;
  // POSIX permission bits (a file type is added when missing); when set, the entry is marked
  // as made by Unix and the bits go into the high half of its external attributes.
  std::optional<std::uint32_t> unix_mode;
  // Stored as a DOS date and time; the fixed default keeps the output reproducible.
  ZipDosTime modified;
  // Expected uncompressed size. Without it, or when it is near 4 GiB, the local header
  // reserves a ZIP64 field for sizes that may not fit in 32 bits.
  std::optional<std::uint64_t> size_hint;
};

// Produces the next bytes of an entry's content into the buffer; returns 0 at the end.
using ZipByteSource = std::function<Result<std::size_t>(std::span<char>)>;

// What the headers record about an entry compressed ahead of time.
struct ZipCompressedData {
  std::uint32_t crc32 = 0;  // of the uncompressed content
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

class ZipEncoder;

// Compresses one entry's content exactly as ZipWriter::add_file does, so the result can be
// added later with ZipWriter::add_precompressed_file, possibly from another thread. Content
// given in pieces of ZIP_CONTENT_CHUNK_SIZE bytes (the last one shorter), then finish(),
// gives the bytes add_file writes for a source that reads that way.
class ZipEntryCompressor {
 public:
  // Receives each piece of compressed output; an error stops the compression.
  using Sink = std::function<Status(std::string_view)>;
  static constexpr std::size_t ZIP_CONTENT_CHUNK_SIZE = 256 * 1024;

  // Starts a compressor; fails naming the entry `name` for a level outside the codec's range
  // (see ZipFileOptions::level), or when the codec cannot start.
  static Result<ZipEntryCompressor> create(ZipMethod method, std::optional<int> level, std::string_view name);

  ZipEntryCompressor(ZipEntryCompressor&&) noexcept;
  ZipEntryCompressor& operator=(ZipEntryCompressor&&) noexcept;
  ~ZipEntryCompressor();

  // Compresses the next piece of content, passing output to `sink`; fails with the codec's or
  // the sink's error. After a failure the compressor must not be used again.
  Status add(std::span<const char> content, const Sink& sink);
  // Ends the stream, passing its remaining output to `sink`; call once, after the last add.
  Status finish(const Sink& sink);
  // The CRC-32 and sizes so far (final after finish()).
  ZipCompressedData data() const { return data_; }

 private:
  ZipEntryCompressor(std::unique_ptr<ZipEncoder> encoder, std::string name);
  Status run(std::span<const char> content, bool last, const Sink& sink);

  std::unique_ptr<ZipEncoder> encoder_;
  std::string name_;
  std::vector<char> output_;
  ZipCompressedData data_;
};

// Writes one archive file. Same entries in the same order with the same options always give
// the same bytes. ZIP64 fields and records are written exactly where sizes, offsets or the
// entry count need them. Output is gathered in memory (up to 1 MiB) before it goes to the
// file, so a write error may be reported by a later call than the one whose bytes failed, at
// the latest by finish(). After any failure the writer refuses further work and the file is
// incomplete; so is the file of a writer dropped before finish().
class ZipWriter {
 public:
  // Creates (or truncates) the archive file; fails with the system's error text.
  static Result<ZipWriter> create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Adds a file entry named `name` (UTF-8; the UTF-8 flag is set when it is not ASCII) whose
  // content is read from `source` to its end. Fails with the source's error, the system's
  // error text, or a message naming the entry for a bad name, level or oversized content.
  Status add_file(std::string_view name, const ZipByteSource& source, const ZipFileOptions& options = {});
  // The same with the content given whole (its size serves as the size hint).
  Status add_file(std::string_view name, std::string_view content, ZipFileOptions options = {});
  // The same with the content read from the file at `path` (its size serves as the size hint).
  Status add_file_from(std::string_view name, const std::filesystem::path& path, ZipFileOptions options = {});
  // Adds a file entry whose content was already compressed with `options.method` (raw
  // Deflate, bzip2 or Zstandard stream, or the stored bytes), e.g. by ZipEntryCompressor;
  // `compressed` yields exactly `data.compressed_size` bytes. The entry's bytes are those
  // add_file writes for the same content and options (`options.level` is not used). Fails
  // as add_file does, and with a message naming the entry when the source's length differs.
  Status add_precompressed_file(std::string_view name, const ZipByteSource& compressed, const ZipCompressedData& data,
                                const ZipFileOptions& options = {});

  // Adds a folder entry; a trailing '/' is appended to `name` when missing. Only `unix_mode`
  // and `modified` of the options are used.
  Status add_directory(std::string_view name, const ZipFileOptions& options = {});

  // Writes the central directory and end records and closes the file; fails with the
  // system's error text.
  Status finish();

 private:
  struct CentralRecord {
    std::string name;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
  };

  explicit ZipWriter(File file);
  // Appends to the archive through the gathered output.
  Status write(std::string_view bytes);
  // Writes the gathered output to the file.
  Status flush();
  // Overwrites bytes written before, in the file or still in the gathered output.
  Status write_at(std::uint64_t offset, std::string_view bytes);
  Status check_usable() const;
  Status add_entry(std::string name, const ZipByteSource* source, const ZipFileOptions& options, bool directory);
  Result<CentralRecord> start_record(std::string name, ZipMethod method, const ZipFileOptions& options,
                                     bool directory) const;
  void commit_record(CentralRecord record);

  File file_;
  std::uint64_t offset_ = 0;  // bytes written so far, the gathered ones included
  std::string pending_;       // output not yet in the file
  std::vector<CentralRecord> records_;
  std::vector<char> input_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace brisvane
