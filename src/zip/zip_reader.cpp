// Central-directory parsing, local-header checks and name decoding of the archive reader.
#include "zip/zip_reader.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "text/utf8.h"
#include "zip/zip_error.h"
#include "zip/zip_format.h"

namespace brisvane {

namespace {

constexpr char UNEXPECTED_END[] = "invalid Zip archive: Unexpected end of archive";
constexpr char NO_CENTRAL_DIRECTORY_END[] = "Could not find central directory end";
constexpr char INVALID_CENTRAL_HEADER[] = "Invalid central directory header";
constexpr char INVALID_LOCAL_HEADER[] = "Invalid local file header";
constexpr char MULTI_DISK[] = "Support for multi-disk files is not implemented";

// Code points of bytes 0x80 to 0xFF in code page 437.
constexpr std::array<char32_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Replaces the 32-bit fields that defer to the ZIP64 extra field by its 64-bit values, which
// appear in a fixed order and only for the fields that defer.
Status apply_zip64_extra(std::span<const char> extra, std::uint64_t& uncompressed, std::uint64_t& compressed,
                         std::uint64_t& offset) {
  std::array<std::uint64_t*, 3> wanted{};
  std::size_t count = 0;
  for (std::uint64_t* field : {&uncompressed, &compressed, &offset}) {
    if (*field == ZIP_MAX32) wanted[count++] = field;
  }
  if (count == 0) return {};
  while (extra.size() >= 4) {
    const std::uint16_t id = load_le16(extra.data());
    const std::uint16_t len = load_le16(extra.data() + 2);
    if (len > extra.size() - 4) break;
    if (id == ZIP64_EXTRA_ID) {
      if (len < count * 8) return invalid_zip("Invalid ZIP64 extra field");
      for (std::size_t i = 0; i < count; ++i) *wanted[i] = load_le64(extra.data() + 4 + i * 8);
      return {};
    }
    extra = extra.subspan(4 + len);
  }
  return {};
}

// Code page 437 is the ZIP default for names without the UTF-8 flag; ASCII stays as it is.
std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b < 0x80 ? char32_t{b} : CP437_HIGH[b - 0x80]);
  }
  return out;
}

// Serves the central directory front to back through one bounded buffer, so its memory does
// not depend on the size the archive claims.
class CentralDirectoryReader {
 public:
  CentralDirectoryReader(ZipSource& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), next_offset_(offset), unread_(size) {}

  // The next `n` bytes of the directory (n at most one header's largest size), valid until the
  // next call. Fails with "Invalid central directory header" when the directory ends first.
  Result<const char*> next(std::size_t n) {
    if (buffer_.size() - pos_ < n) {
      if (buffer_.size() - pos_ + unread_ < n) return invalid_zip(INVALID_CENTRAL_HEADER);
      buffer_.erase(0, pos_);
      pos_ = 0;
      const std::size_t kept = buffer_.size();
      const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, CHUNK - kept));
      buffer_.resize(kept + more);
      RETURN_IF_ERROR(read_exact_at(source_, next_offset_, std::span<char>(buffer_).subspan(kept), UNEXPECTED_END));
      next_offset_ += more;
      unread_ -= more;
    }
    const char* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  // Larger than the largest header (ZIP_MAX_CENTRAL_HEADER_SIZE), so one refill always serves it.
  static constexpr std::size_t CHUNK = 1024 * 1024;
  static_assert(CHUNK > ZIP_MAX_CENTRAL_HEADER_SIZE);

  ZipSource& source_;
  std::uint64_t next_offset_;
  std::uint64_t unread_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  return open(std::move(file));
}

Result<ZipArchive> ZipArchive::open(File file) {
  ASSIGN_OR_RETURN(std::shared_ptr<ZipSource> source, make_file_source(std::move(file)));
  return open_source(std::move(source));
}

Result<ZipArchive> ZipArchive::open_bytes(std::string bytes) {
  return open_source(make_memory_source(std::move(bytes)));
}

Result<ZipArchive> ZipArchive::open_source(std::shared_ptr<ZipSource> source) {
  const std::uint64_t size = source->size();
  if (size < ZIP_EOCD_SIZE) return invalid_zip(NO_CENTRAL_DIRECTORY_END);

  // The end record sits at the very end unless an archive comment of up to 64 KiB follows it;
  // the last signature whose comment fits inside the file wins.
  const auto tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, ZIP_EOCD_SIZE + ZIP_MAX_COMMENT));
  std::string tail(tail_len, '\0');
  RETURN_IF_ERROR(read_exact_at(*source, size - tail_len, tail, UNEXPECTED_END));
  std::size_t found = tail_len;
  for (std::size_t p = tail_len - ZIP_EOCD_SIZE + 1; p-- > 0;) {
    if (load_le32(tail.data() + p) == ZIP_EOCD_SIGNATURE &&
        ZIP_EOCD_SIZE + load_le16(tail.data() + p + 20) <= tail_len - p) {
      found = p;
      break;
    }
  }
  if (found == tail_len) return invalid_zip(NO_CENTRAL_DIRECTORY_END);
  const char* eocd = tail.data() + found;
  const std::uint64_t eocd_pos = size - tail_len + found;

  std::uint64_t disk = load_le16(eocd + 4);
  std::uint64_t cd_disk = load_le16(eocd + 6);
  std::uint64_t entries = load_le16(eocd + 10);
  std::uint64_t cd_size = load_le32(eocd + 12);
  std::uint64_t cd_offset = load_le32(eocd + 16);
  std::uint64_t cd_end = eocd_pos;  // where the central directory must end at the latest

  if (eocd_pos >= ZIP64_LOCATOR_SIZE) {
    const std::uint64_t locator_pos = eocd_pos - ZIP64_LOCATOR_SIZE;
    std::array<char, ZIP64_LOCATOR_SIZE> locator;
    RETURN_IF_ERROR(read_exact_at(*source, locator_pos, locator, UNEXPECTED_END));
    if (load_le32(locator.data()) == ZIP64_LOCATOR_SIGNATURE) {
      const std::uint32_t record_disk = load_le32(locator.data() + 4);
      const std::uint64_t record_pos = load_le64(locator.data() + 8);
      const std::uint32_t total_disks = load_le32(locator.data() + 16);
      if (record_disk != 0 || total_disks > 1) return unsupported_zip(MULTI_DISK);
      if (record_pos > locator_pos || locator_pos - record_pos < ZIP64_EOCD_SIZE) {
        return invalid_zip("Invalid ZIP64 end of central directory locator");
      }
      std::array<char, ZIP64_EOCD_SIZE> record;
      RETURN_IF_ERROR(read_exact_at(*source, record_pos, record, UNEXPECTED_END));
      if (load_le32(record.data()) != ZIP64_EOCD_SIGNATURE) {
        return invalid_zip("Invalid ZIP64 end of central directory record");
      }
      disk = load_le32(record.data() + 16);
      cd_disk = load_le32(record.data() + 20);
      entries = load_le64(record.data() + 32);
      cd_size = load_le64(record.data() + 40);
      cd_offset = load_le64(record.data() + 48);
      cd_end = record_pos;
    }
  }
  if (disk != 0 || cd_disk != 0) return unsupported_zip(MULTI_DISK);
  // The claimed size must fit before the end records and agree with the entry count (each
  // header takes at least its fixed part and at most that plus three 16-bit lengths), so a
  // hostile claim is refused before any of it is read.
  if (cd_offset > cd_end || cd_size > cd_end - cd_offset) {
    return invalid_zip("Invalid central directory size or offset");
  }
  if (entries > cd_size / ZIP_CENTRAL_HEADER_SIZE || cd_size / ZIP_MAX_CENTRAL_HEADER_SIZE > entries) {
    return invalid_zip(INVALID_CENTRAL_HEADER);
  }

  ZipArchive archive;
  archive.source_ = std::move(source);
  archive.data_limit_ = cd_offset;
  // Grown as headers are actually parsed; the claimed count only caps the first reservation.
  archive.records_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entries, 4096)));
  CentralDirectoryReader cd(*archive.source_, cd_offset, cd_size);
  for (std::uint64_t i = 0; i < entries; ++i) {
    ASSIGN_OR_RETURN(const char* h, cd.next(ZIP_CENTRAL_HEADER_SIZE));
    if (load_le32(h) != ZIP_CENTRAL_HEADER_SIGNATURE) return invalid_zip(INVALID_CENTRAL_HEADER);
    const std::size_t name_len = load_le16(h + 28);
    const std::size_t extra_len = load_le16(h + 30);
    const std::size_t comment_len = load_le16(h + 32);
    Record r;
    r.version_made_by = load_le16(h + 4);
    r.flags = load_le16(h + 8);
    r.method = load_le16(h + 10);
    r.dos_time = load_le16(h + 12);
    r.dos_date = load_le16(h + 14);
    r.crc32 = load_le32(h + 16);
    r.compressed_size = load_le32(h + 20);
    r.uncompressed_size = load_le32(h + 24);
    r.external_attributes = load_le32(h + 38);
    r.local_header_offset = load_le32(h + 42);
    // `h` is invalidated by the next read, which brings the variable-length parts.
    ASSIGN_OR_RETURN(const char* variable, cd.next(name_len + extra_len + comment_len));
    r.raw_name.assign(variable, name_len);
    RETURN_IF_ERROR(apply_zip64_extra({variable + name_len, extra_len}, r.uncompressed_size,
                                      r.compressed_size, r.local_header_offset));
    archive.records_.push_back(std::move(r));
  }
  return archive;
}

Result<ZipEntry> ZipArchive::entry(std::size_t index) const {
  if (index >= records_.size()) {
    return make_error("ZIP entry index " + std::to_string(index) + " is out of range");
  }
  const Record& r = records_[index];
  const std::uint64_t header_pos = r.local_header_offset;
  ASSIGN_OR_RETURN(const char* header, local_header(index));
  if (load_le32(header) != ZIP_LOCAL_HEADER_SIGNATURE) return invalid_zip(INVALID_LOCAL_HEADER);
  // The local name and extra field may differ in length from the central copies; only their
  // lengths matter here, to find where the data starts.
  const std::uint64_t data_offset = header_pos + ZIP_LOCAL_HEADER_SIZE + load_le16(header + 26) + load_le16(header + 28);
  if (data_offset > data_limit_ || r.compressed_size > data_limit_ - data_offset) {
    return invalid_zip("Entry data overlaps the central directory");
  }
  if ((r.flags & ZIP_FLAG_ENCRYPTED) != 0 || r.method == ZIP_METHOD_AES) {
    return unsupported_zip("Password required to decrypt file");
  }
  if (r.method != ZIP_METHOD_STORED && r.method != ZIP_METHOD_DEFLATE && r.method != ZIP_METHOD_BZIP2 &&
      r.method != ZIP_METHOD_ZSTD) {
    return unsupported_zip("Compression method not supported");
  }

  ZipEntry e;
  e.index = index;
  e.raw_name = r.raw_name;
  e.name = (r.flags & ZIP_FLAG_UTF8) != 0 ? to_valid_utf8(r.raw_name) : decode_cp437(r.raw_name);
  e.uncompressed_size = r.uncompressed_size;
  e.compressed_size = r.compressed_size;
  e.crc32 = r.crc32;
  e.method = r.method;
  e.flags = r.flags;
  e.is_directory = !r.raw_name.empty() && r.raw_name.back() == '/';
  const std::uint32_t host_mode = r.external_attributes >> 16;
  if ((r.version_made_by >> 8) == ZIP_HOST_UNIX && host_mode != 0) e.unix_mode = host_mode;
  e.modified = zip_decode_dos_time(r.dos_date, r.dos_time);
  e.data_offset = data_offset;
  return e;
}

Result<const char*> ZipArchive::local_header(std::size_t index) const {
  constexpr std::uint64_t WINDOW_LIMIT = 64 * 1024;
  // Data between two headers is read along only when it is this small: reading a larger gap
  // would cost more than the extra system call it saves, and a cold package would be read
  // from disk almost whole.
  constexpr std::uint64_t GAP_LIMIT = 4 * 1024;
  const std::uint64_t pos = records_[index].local_header_offset;
  if (pos > data_limit_ || data_limit_ - pos < ZIP_LOCAL_HEADER_SIZE) return invalid_zip(INVALID_LOCAL_HEADER);
  if (pos >= window_start_ && pos - window_start_ <= window_.size() &&
      window_.size() - (pos - window_start_) >= ZIP_LOCAL_HEADER_SIZE) {
    return window_.data() + (pos - window_start_);
  }
  // Stretch the read over the following headers while they lie close behind in file order, so
  // only the data of small entries is read along; larger entries' data is never touched.
  std::uint64_t end = pos + ZIP_LOCAL_HEADER_SIZE;
  for (std::size_t next = index + 1; next < records_.size(); ++next) {
    const std::uint64_t next_pos = records_[next].local_header_offset;
    if (next_pos < end || next_pos - end > GAP_LIMIT || next_pos > data_limit_ ||
        data_limit_ - next_pos < ZIP_LOCAL_HEADER_SIZE ||
        next_pos + ZIP_LOCAL_HEADER_SIZE - pos > WINDOW_LIMIT) {
      break;
    }
    end = next_pos + ZIP_LOCAL_HEADER_SIZE;
  }
  window_.assign(static_cast<std::size_t>(end - pos), '\0');
  window_start_ = pos;
  if (auto read = read_exact_at(*source_, pos, window_, UNEXPECTED_END); !read) {
    window_.clear();
    return std::unexpected(read.error());
  }
  return window_.data();
}

Result<ZipEntryStream> ZipArchive::open_stream(const ZipEntry& entry) const {
  return ZipEntryStream::open(source_, entry);
}

Result<std::string> ZipArchive::read_entry(const ZipEntry& entry) const {
  ASSIGN_OR_RETURN(ZipEntryStream stream, open_stream(entry));
  std::string content;
  std::string buffer(64 * 1024, '\0');
  while (true) {
    ASSIGN_OR_RETURN(const std::size_t n, stream.read(buffer));
    if (n == 0) return content;
    content.append(buffer, 0, n);
  }
}

}  // namespace brisvane
