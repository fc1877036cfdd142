// Hand-made archive bytes for the ZIP reader's fault tests.
#include "unit/zip_fixture.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace brisvane::testing {

namespace {

// Ends the whole test binary, so the builders can return plain strings and no test goes on with
// half-made archive bytes.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zip fixture: %s\n", what);
  std::abort();
}

// The 32-bit form of a size or offset. With ZIP64 it is the marker that sends a reader to the
// extra field. Without it the high half is dropped, so 2^32 + 123 would be written as 123.
std::uint32_t low32(std::uint64_t v, bool zip64) { return zip64 ? ZIP_MAX32 : static_cast<std::uint32_t>(v); }

}  // namespace

std::uint32_t crc32_of(std::string_view content) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

std::string raw_deflate(std::string_view content) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and trailer, since ZIP entries hold
  // the bare Deflate stream.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  // deflateBound gives enough room for one Z_FINISH call to complete, which is why any result
  // other than Z_STREAM_END counts as a failure below.
  std::string out(deflateBound(&z, content.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2_compress(std::string_view content) {
  // One percent plus 600 bytes is the spare room bzip2 needs for data that grows when compressed.
  // Empty content still gets 600 bytes.
  std::string out(content.size() + content.size() / 100 + 600, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length.
  auto len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(content.data()),
                               static_cast<unsigned>(content.size()), 9, 0, 0) != BZ_OK) {
    die("BZ2_bzBuffToBuffCompress");
  }
  out.resize(len);
  return out;
}

std::string zstd_compress(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  // The result is either a length or an error code in the same type, so it must be tested before
  // it is used to resize.
  const std::size_t len = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(len)) die("ZSTD_compress");
  out.resize(len);
  return out;
}

FixtureEntry compressed_entry(std::string name, std::uint16_t method, std::string compressed,
                              std::string_view content) {
  FixtureEntry e;
  e.name = std::move(name);
  e.method = method;
  e.crc32 = crc32_of(content);
  // The size has to be taken before `compressed` is moved from below.
  e.compressed_size = compressed.size();
  e.uncompressed_size = content.size();
  e.data = std::move(compressed);
  return e;
}

FixtureEntry stored_entry(std::string name, std::string_view content) {
  return compressed_entry(std::move(name), ZIP_METHOD_STORED, std::string(content), content);
}

FixtureEntry deflated_entry(std::string name, std::string_view content) {
  return compressed_entry(std::move(name), ZIP_METHOD_DEFLATE, raw_deflate(content), content);
}

// Writes the local headers with their data, then the directory, then the end records. The first
// loop notes where each local header starts, and the second writes those offsets into the
// directory. An override changes only the number written, never the real layout.
std::string build_zip(const std::vector<FixtureEntry>& entries, const FixtureEnd& end) {
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const FixtureEntry& e : entries) {
    offsets.push_back(out.size());
    append_le32(out, e.local_signature);
    append_le16(out, e.zip64 ? 45 : 20);
    append_le16(out, e.flags);
    append_le16(out, e.method);
    append_le16(out, 0);       // time
    append_le16(out, 0x21);    // date: 1980-01-01
    append_le32(out, e.crc32);
    append_le32(out, low32(e.compressed_size, e.zip64));
    append_le32(out, low32(e.uncompressed_size, e.zip64));
    append_le16(out, static_cast<std::uint16_t>(e.name.size()));
    // 20 is a 2-byte ID, a 2-byte length and two 8-byte sizes. The central header uses 28 because
    // it adds the 8-byte offset.
    append_le16(out, e.zip64 ? 20 : 0);
    out += e.name;
    if (e.zip64) {
      append_le16(out, ZIP64_EXTRA_ID);
      append_le16(out, 16);
      // In a ZIP64 field the uncompressed size comes first, the reverse of the order in the 32-bit
      // fields above.
      append_le64(out, e.uncompressed_size);
      append_le64(out, e.compressed_size);
    }
    out += e.data;
  }

  const std::uint64_t cd_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FixtureEntry& e = entries[i];
    const std::uint64_t offset = e.local_offset_override.value_or(offsets[i]);
    append_le32(out, ZIP_CENTRAL_HEADER_SIGNATURE);
    append_le16(out, e.version_made_by);
    append_le16(out, e.zip64 ? 45 : 20);
    append_le16(out, e.flags);
    append_le16(out, e.method);
    append_le16(out, 0);
    append_le16(out, 0x21);
    append_le32(out, e.crc32);
    append_le32(out, low32(e.compressed_size, e.zip64));
    append_le32(out, low32(e.uncompressed_size, e.zip64));
    append_le16(out, static_cast<std::uint16_t>(e.name.size()));
    append_le16(out, e.zip64 ? 28 : 0);
    append_le16(out, 0);  // comment
    append_le16(out, 0);  // disk
    append_le16(out, 0);  // internal attributes
    append_le32(out, e.external_attributes);
    append_le32(out, low32(offset, e.zip64));
    out += e.name;
    if (e.zip64) {
      append_le16(out, ZIP64_EXTRA_ID);
      append_le16(out, 24);
      append_le64(out, e.uncompressed_size);
      append_le64(out, e.compressed_size);
      append_le64(out, offset);
    }
  }
  // Measured before any end record is appended, so it covers the directory headers alone. It has
  // no override, unlike the count and the offset.
  const std::uint64_t cd_size = out.size() - cd_offset;
  const std::uint64_t count = end.entry_count.value_or(entries.size());
  const std::uint64_t declared_cd_offset = end.central_directory_offset.value_or(cd_offset);

  if (end.zip64) {
    const std::uint64_t record_pos = out.size();
    append_le32(out, ZIP64_EOCD_SIGNATURE);
    // The record's size field leaves out the 4-byte signature and the 8 bytes of the field itself,
    // hence 12 less.
    append_le64(out, ZIP64_EOCD_SIZE - 12);
    append_le16(out, 45);
    append_le16(out, 45);
    append_le32(out, end.disk_number);
    append_le32(out, end.central_directory_disk);
    append_le64(out, count);
    append_le64(out, count);
    append_le64(out, cd_size);
    append_le64(out, declared_cd_offset);
    append_le32(out, ZIP64_LOCATOR_SIGNATURE);
    append_le32(out, 0);
    append_le64(out, end.zip64_record_offset.value_or(record_pos));
    append_le32(out, end.zip64_total_disks);
  }
  append_le32(out, ZIP_EOCD_SIGNATURE);
  append_le16(out, end.disk_number);
  append_le16(out, end.central_directory_disk);
  // Without ZIP64 the count is cut to its low 16 bits, so an archive of more than 65535 entries
  // needs `end.zip64`.
  const auto count16 = static_cast<std::uint16_t>(end.zip64 ? ZIP_MAX16 : count);
  append_le16(out, count16);
  append_le16(out, count16);
  append_le32(out, end.zip64 ? ZIP_MAX32 : static_cast<std::uint32_t>(cd_size));
  append_le32(out, end.zip64 ? ZIP_MAX32 : static_cast<std::uint32_t>(declared_cd_offset));
  append_le16(out, static_cast<std::uint16_t>(end.comment.size()));
  out += end.comment;
  return out;
}

void write_fixture_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails only at that
  // point.
  out.close();
  if (!out) die("cannot write fixture file");
}

}  // namespace brisvane::testing
