// Byte-level builder of hand-made archives, for tests that need faults the ZIP writer never makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_format.h"

namespace brisvane::testing {

// One entry, written with the same fields in its local and central headers unless a field
// says otherwise. Every field is written as given: nothing is checked or recomputed.
struct FixtureEntry {
  std::string name;  // raw name bytes
  std::string data;  // the bytes that follow the local header
  std::uint16_t method = ZIP_METHOD_STORED;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t version_made_by = 20;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_signature = ZIP_LOCAL_HEADER_SIGNATURE;
  // Declares sizes (and in the central header the local header's offset) through ZIP64 extra
  // fields, with 0xFFFFFFFF in the 32-bit fields.
  bool zip64 = false;
  // Replaces the local header offset written in the central header.
  std::optional<std::uint64_t> local_offset_override;
};

// Entries whose fields are all true for `content`: stored as is, or raw-Deflate compressed.
FixtureEntry stored_entry(std::string name, std::string_view content);
FixtureEntry deflated_entry(std::string name, std::string_view content);
// An entry with method `method` whose data is `compressed` and whose fields are true for `content`.
FixtureEntry compressed_entry(std::string name, std::uint16_t method, std::string compressed, std::string_view content);

// The end records of the archive.
struct FixtureEnd {
  std::string comment;
  std::uint16_t disk_number = 0;
  std::uint16_t central_directory_disk = 0;
  // Replaces the entry count in the end record(s).
  std::optional<std::uint64_t> entry_count;
  // Replaces the central directory offset in the end record(s).
  std::optional<std::uint64_t> central_directory_offset;
  // Writes a ZIP64 end record and locator before the classic end record, which then holds
  // 0xFFFF / 0xFFFFFFFF in its count, size and offset fields.
  bool zip64 = false;
  std::uint32_t zip64_total_disks = 1;
  // Replaces the ZIP64 end record's offset in the locator.
  std::optional<std::uint64_t> zip64_record_offset;
};

// The archive bytes: local headers with data, central directory, end records.
std::string build_zip(const std::vector<FixtureEntry>& entries, const FixtureEnd& end = {});

std::uint32_t crc32_of(std::string_view content);
std::string raw_deflate(std::string_view content);
std::string bzip2_compress(std::string_view content);
std::string zstd_compress(std::string_view content);

// Writes `bytes` to `path` exactly; aborts the test binary on failure.
void write_fixture_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brisvane::testing
