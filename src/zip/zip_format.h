// ZIP record signatures, field constants and little-endian field access shared by reader and writer.
#pragma once

#include <cstdint>
#include <string>

namespace brisvane {

inline constexpr std::uint32_t ZIP_LOCAL_HEADER_SIGNATURE = 0x04034b50;
inline constexpr std::uint32_t ZIP_CENTRAL_HEADER_SIGNATURE = 0x02014b50;
inline constexpr std::uint32_t ZIP_EOCD_SIGNATURE = 0x06054b50;
inline constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

// Fixed parts of each record, before any variable-length name, extra field or comment.
inline constexpr std::size_t ZIP_LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t ZIP_CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t ZIP_EOCD_SIZE = 22;
inline constexpr std::size_t ZIP64_EOCD_SIZE = 56;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::size_t ZIP_MAX_COMMENT = 65535;
// A central header at its largest: the fixed part and a name, extra field and comment of
// 65535 bytes each.
inline constexpr std::size_t ZIP_MAX_CENTRAL_HEADER_SIZE = ZIP_CENTRAL_HEADER_SIZE + 3 * 65535;

inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// A 16- or 32-bit field holding this value defers to the ZIP64 extra field or record.
inline constexpr std::uint16_t ZIP_MAX16 = 0xFFFF;
inline constexpr std::uint32_t ZIP_MAX32 = 0xFFFFFFFF;

inline constexpr std::uint16_t ZIP_FLAG_ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t ZIP_FLAG_UTF8 = 1u << 11;

inline constexpr std::uint16_t ZIP_METHOD_STORED = 0;
inline constexpr std::uint16_t ZIP_METHOD_DEFLATE = 8;
inline constexpr std::uint16_t ZIP_METHOD_BZIP2 = 12;
inline constexpr std::uint16_t ZIP_METHOD_ZSTD = 93;
inline constexpr std::uint16_t ZIP_METHOD_AES = 99;

// High byte of "version made by": the host whose attribute format the external attributes use.
inline constexpr std::uint8_t ZIP_HOST_DOS = 0;
inline constexpr std::uint8_t ZIP_HOST_UNIX = 3;

inline constexpr std::uint32_t ZIP_DOS_DIRECTORY_ATTRIBUTE = 0x10;
inline constexpr std::uint32_t ZIP_UNIX_TYPE_MASK = 0170000;
inline constexpr std::uint32_t ZIP_UNIX_REGULAR = 0100000;
inline constexpr std::uint32_t ZIP_UNIX_DIRECTORY = 0040000;

// A DOS date and time as ZIP stores them (two-second resolution, years 1980 to 2107).
struct ZipDosTime {
  std::uint16_t year = 1980;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  bool operator==(const ZipDosTime&) const = default;
};

inline std::uint16_t zip_dos_date(const ZipDosTime& t) {
  return static_cast<std::uint16_t>(((t.year - 1980) & 0x7F) << 9 | (t.month & 0x0F) << 5 | (t.day & 0x1F));
}

inline std::uint16_t zip_dos_time(const ZipDosTime& t) {
  return static_cast<std::uint16_t>((t.hour & 0x1F) << 11 | (t.minute & 0x3F) << 5 | ((t.second / 2) & 0x1F));
}

inline ZipDosTime zip_decode_dos_time(std::uint16_t date, std::uint16_t time) {
  ZipDosTime t;
  t.year = static_cast<std::uint16_t>(1980 + (date >> 9));
  t.month = static_cast<std::uint8_t>((date >> 5) & 0x0F);
  t.day = static_cast<std::uint8_t>(date & 0x1F);
  t.hour = static_cast<std::uint8_t>(time >> 11);
  t.minute = static_cast<std::uint8_t>((time >> 5) & 0x3F);
  t.second = static_cast<std::uint8_t>((time & 0x1F) * 2);
  return t;
}

// Little-endian loads from a buffer the caller has bounds-checked.
inline std::uint16_t load_le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

inline std::uint32_t load_le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline std::uint64_t load_le64(const char* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | static_cast<std::uint64_t>(load_le32(p + 4)) << 32;
}

inline void append_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

inline void append_le32(std::string& out, std::uint32_t v) {
  append_le16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  append_le16(out, static_cast<std::uint16_t>(v >> 16));
}

inline void append_le64(std::string& out, std::uint64_t v) {
  append_le32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  append_le32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace brisvane
