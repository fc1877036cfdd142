// One entry of an opened archive as the reader reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zip/zip_format.h"

namespace brisvane {

struct ZipEntry {
  std::size_t index = 0;  // position in the central directory
  std::string raw_name;   // the name bytes exactly as stored
  // The name as UTF-8: taken as UTF-8 when the entry's UTF-8 flag is set (each maximal invalid
  // subpart becomes one U+FFFD, as to_valid_utf8 repairs), otherwise decoded from code page 437.
  std::string name;
  std::uint64_t uncompressed_size = 0;  // as the central directory declares it (ZIP64 aware)
  std::uint64_t compressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general-purpose bit flags
  bool is_directory = false;  // the name ends with '/'
  // st_mode-style file type and permission bits, when a Unix host made the entry and stored them.
  std::optional<std::uint32_t> unix_mode;
  ZipDosTime modified;
  std::uint64_t data_offset = 0;  // where the entry's stored bytes start in the archive
};

}  // namespace brisvane
