// Writing ZIP archives deterministically, streaming each entry through fixed buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Writes one archive file. Same entries in the same order with the same options always give
// the same bytes. ZIP64 fields and records are written exactly where sizes, offsets or the
// entry count need them. After any failure the writer refuses further work and the file is
// incomplete.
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
  Status write(std::string_view bytes);
  Status check_usable() const;
  Status add_entry(std::string name, const ZipByteSource* source, const ZipFileOptions& options, bool directory);

  File file_;
  std::uint64_t offset_ = 0;  // bytes written so far
  std::vector<CentralRecord> records_;
  std::vector<char> input_;
  std::vector<char> output_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace brisvane
