// Archive writing: local headers patched after streaming each entry, then the central directory.
#include "zip/zip_writer.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "zip/crc32.h"

namespace brisvane {

struct EncodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool done = false;  // everything, end marker included, has been produced
};

class ZipEncoder {
 public:
  virtual ~ZipEncoder() = default;
  // Compresses from `in` into `out`; `last` marks the end of the content.
  virtual Result<EncodeStep> step(std::span<const char> in, std::span<char> out, bool last) = 0;
};

namespace {

using Encoder = ZipEncoder;

constexpr std::size_t BUFFER_SIZE = ZipEntryCompressor::ZIP_CONTENT_CHUNK_SIZE;
constexpr std::size_t CENTRAL_FLUSH_SIZE = 1024 * 1024;
// Output is gathered up to this much before it goes to the file: an archive of many small
// entries then costs a system call per megabyte rather than several per entry.
constexpr std::size_t WRITE_BUFFER_SIZE = 1024 * 1024;
// Content expected above this may compress to 4 GiB or more (incompressible data grows a
// little), so its local header reserves 64-bit size fields.
constexpr std::uint64_t ZIP64_HINT_LIMIT = 0xF0000000;
constexpr std::uint16_t VERSION_MADE_BY = 63;  // format revision 6.3, the first with Zstandard
constexpr std::uint16_t VERSION_ZIP64 = 45;

class DeflateEncoder final : public Encoder {
 public:
  DeflateEncoder() = default;
  DeflateEncoder(const DeflateEncoder&) = delete;
  DeflateEncoder& operator=(const DeflateEncoder&) = delete;
  ~DeflateEncoder() override {
    if (initialised_) deflateEnd(&z_);
  }

  Status init(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return make_error("could not start the Deflate encoder");
    }
    initialised_ = true;
    return {};
  }

  Result<EncodeStep> step(std::span<const char> in, std::span<char> out, bool last) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return make_error("Deflate compression failed");
    return EncodeStep{in.size() - z_.avail_in, out.size() - z_.avail_out, rc == Z_STREAM_END};
  }

 private:
  z_stream z_{};
  bool initialised_ = false;
};

class Bzip2Encoder final : public Encoder {
 public:
  Bzip2Encoder() = default;
  Bzip2Encoder(const Bzip2Encoder&) = delete;
  Bzip2Encoder& operator=(const Bzip2Encoder&) = delete;
  ~Bzip2Encoder() override {
    if (initialised_) BZ2_bzCompressEnd(&bz_);
  }

  Status init(int block_size) {
    if (BZ2_bzCompressInit(&bz_, block_size, 0, 0) != BZ_OK) return make_error("could not start the bzip2 encoder");
    initialised_ = true;
    return {};
  }

  Result<EncodeStep> step(std::span<const char> in, std::span<char> out, bool last) override {
    bz_.next_in = const_cast<char*>(in.data());
    bz_.avail_in = static_cast<unsigned>(in.size());
    bz_.next_out = out.data();
    bz_.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzCompress(&bz_, last ? BZ_FINISH : BZ_RUN);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) return make_error("bzip2 compression failed");
    return EncodeStep{in.size() - bz_.avail_in, out.size() - bz_.avail_out, rc == BZ_STREAM_END};
  }

 private:
  bz_stream bz_{};
  bool initialised_ = false;
};

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() = default;
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  Status init(int level) {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level))) {
      return make_error("could not start the Zstandard encoder");
    }
    return {};
  }

  Result<EncodeStep> step(std::span<const char> in, std::span<char> out, bool last) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_compressStream2(cctx_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return make_error("Zstandard compression failed");
    return EncodeStep{input.pos, output.pos, last && rc == 0};
  }

 private:
  ZSTD_CCtx* cctx_ = nullptr;
};

template <typename E>
Result<std::unique_ptr<Encoder>> make_started(int level) {
  auto encoder = std::make_unique<E>();
  RETURN_IF_ERROR(encoder->init(level));
  return std::unique_ptr<Encoder>(std::move(encoder));
}

// Checks the level against the codec's range before anything is written. Stored content needs
// no encoder (null): it goes out as it comes.
Result<std::unique_ptr<Encoder>> make_encoder(ZipMethod method, std::optional<int> level, std::string_view name) {
  auto bad_level = [&] {
    return make_error("invalid compression level " + std::to_string(*level) + " for ZIP entry " + std::string(name));
  };
  switch (method) {
    case ZipMethod::Stored:
      return std::unique_ptr<Encoder>();
    case ZipMethod::Deflate:
      if (level && (*level < 0 || *level > 9)) return bad_level();
      return make_started<DeflateEncoder>(level.value_or(6));
    case ZipMethod::Bzip2:
      if (level && (*level < 1 || *level > 9)) return bad_level();
      return make_started<Bzip2Encoder>(level.value_or(9));
    case ZipMethod::Zstd:
      if (level && (*level < ZSTD_minCLevel() || *level > ZSTD_maxCLevel())) return bad_level();
      return make_started<ZstdEncoder>(level.value_or(3));
  }
  return make_error("unknown compression method for ZIP entry " + std::string(name));
}

std::uint16_t version_needed_for(ZipMethod method, bool directory) {
  if (directory) return 20;
  switch (method) {
    case ZipMethod::Stored:
      return 10;
    case ZipMethod::Deflate:
      return 20;
    case ZipMethod::Bzip2:
      return 46;
    case ZipMethod::Zstd:
      return 63;
  }
  return 20;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t clamp32(std::uint64_t v) { return v >= ZIP_MAX32 ? ZIP_MAX32 : static_cast<std::uint32_t>(v); }

}  // namespace

ZipEntryCompressor::ZipEntryCompressor(std::unique_ptr<ZipEncoder> encoder, std::string name)
    : encoder_(std::move(encoder)), name_(std::move(name)) {}
ZipEntryCompressor::ZipEntryCompressor(ZipEntryCompressor&&) noexcept = default;
ZipEntryCompressor& ZipEntryCompressor::operator=(ZipEntryCompressor&&) noexcept = default;
ZipEntryCompressor::~ZipEntryCompressor() = default;

Result<ZipEntryCompressor> ZipEntryCompressor::create(ZipMethod method, std::optional<int> level,
                                                      std::string_view name) {
  ASSIGN_OR_RETURN(std::unique_ptr<Encoder> encoder, make_encoder(method, level, name));
  return ZipEntryCompressor(std::move(encoder), std::string(name));
}

Status ZipEntryCompressor::add(std::span<const char> content, const Sink& sink) {
  // An empty piece would be taken for the end of the stream.
  if (content.empty()) return {};
  return run(content, false, sink);
}

Status ZipEntryCompressor::finish(const Sink& sink) { return run({}, true, sink); }

Status ZipEntryCompressor::run(std::span<const char> in, bool last, const Sink& sink) {
  data_.crc32 = crc32_update(data_.crc32, in);
  data_.uncompressed_size += in.size();
  if (!encoder_) {
    if (in.empty()) return {};
    RETURN_IF_ERROR(sink({in.data(), in.size()}));
    data_.compressed_size += in.size();
    return {};
  }
  // Taken at the first piece, not at the start: only compressed entries need it.
  if (output_.empty()) output_.resize(BUFFER_SIZE);
  while (true) {
    ASSIGN_OR_RETURN(const EncodeStep step, encoder_->step(in, output_, last));
    in = in.subspan(step.consumed);
    if (step.produced > 0) {
      RETURN_IF_ERROR(sink({output_.data(), step.produced}));
      data_.compressed_size += step.produced;
    }
    if (last ? step.done : in.empty()) return {};
    if (step.consumed == 0 && step.produced == 0) return make_error("compression made no progress: " + name_);
  }
}

ZipWriter::ZipWriter(File file) : file_(std::move(file)), input_(BUFFER_SIZE) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(File file, File::create(path));
  return ZipWriter(std::move(file));
}

Status ZipWriter::write(std::string_view bytes) {
  if (pending_.size() + bytes.size() > WRITE_BUFFER_SIZE) {
    RETURN_IF_ERROR(flush());
    if (bytes.size() >= WRITE_BUFFER_SIZE) {
      RETURN_IF_ERROR(file_.write_all(bytes));
      offset_ += bytes.size();
      return {};
    }
  }
  if (pending_.capacity() < WRITE_BUFFER_SIZE) pending_.reserve(WRITE_BUFFER_SIZE);
  pending_.append(bytes);
  offset_ += bytes.size();
  return {};
}

Status ZipWriter::flush() {
  if (pending_.empty()) return {};
  RETURN_IF_ERROR(file_.write_all(pending_));
  pending_.clear();
  return {};
}

Status ZipWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  // The part before the gathered output is in the file already; the rest is patched in memory.
  const std::uint64_t pending_start = offset_ - pending_.size();
  if (offset < pending_start) {
    const auto in_file = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), pending_start - offset));
    RETURN_IF_ERROR(file_.write_at(offset, bytes.substr(0, in_file)));
    bytes.remove_prefix(in_file);
    offset += in_file;
  }
  if (!bytes.empty()) std::memcpy(pending_.data() + (offset - pending_start), bytes.data(), bytes.size());
  return {};
}

Status ZipWriter::check_usable() const {
  if (finished_) return make_error("the ZIP writer has already finished its archive");
  if (failed_) return make_error("the ZIP writer stopped after an earlier error");
  return {};
}

Status ZipWriter::add_file(std::string_view name, const ZipByteSource& source, const ZipFileOptions& options) {
  return add_entry(std::string(name), &source, options, false);
}

Status ZipWriter::add_file(std::string_view name, std::string_view content, ZipFileOptions options) {
  options.size_hint = content.size();
  ZipByteSource source = [content](std::span<char> buffer) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), content.size());
    std::memcpy(buffer.data(), content.data(), n);
    content.remove_prefix(n);
    return n;
  };
  return add_entry(std::string(name), &source, options, false);
}

Status ZipWriter::add_file_from(std::string_view name, const std::filesystem::path& path, ZipFileOptions options) {
  RETURN_IF_ERROR(check_usable());
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  ASSIGN_OR_RETURN(options.size_hint, file.size());
  ZipByteSource source = [&file](std::span<char> buffer) { return file.read(buffer); };
  return add_entry(std::string(name), &source, options, false);
}

Status ZipWriter::add_directory(std::string_view name, const ZipFileOptions& options) {
  std::string folder(name);
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return add_entry(std::move(folder), nullptr, options, true);
}

Result<ZipWriter::CentralRecord> ZipWriter::start_record(std::string name, ZipMethod method,
                                                         const ZipFileOptions& options, bool directory) const {
  RETURN_IF_ERROR(check_usable());
  if (name.size() > ZIP_MAX16) return make_error("ZIP entry name is longer than 65535 bytes");
  CentralRecord r;
  r.method = static_cast<std::uint16_t>(method);
  r.flags = is_ascii(name) ? 0 : ZIP_FLAG_UTF8;
  r.dos_date = zip_dos_date(options.modified);
  r.dos_time = zip_dos_time(options.modified);
  r.external_attributes = directory ? ZIP_DOS_DIRECTORY_ATTRIBUTE : 0;
  r.version_made_by = static_cast<std::uint16_t>(ZIP_HOST_DOS << 8 | VERSION_MADE_BY);
  if (options.unix_mode) {
    std::uint32_t mode = *options.unix_mode & 0xFFFF;
    if ((mode & ZIP_UNIX_TYPE_MASK) == 0) mode |= directory ? ZIP_UNIX_DIRECTORY : ZIP_UNIX_REGULAR;
    r.external_attributes |= mode << 16;
    r.version_made_by = static_cast<std::uint16_t>(ZIP_HOST_UNIX << 8 | VERSION_MADE_BY);
  }
  r.version_needed = version_needed_for(method, directory);
  r.local_header_offset = offset_;
  r.name = std::move(name);
  return r;
}

void ZipWriter::commit_record(CentralRecord record) {
  records_.push_back(std::move(record));
  failed_ = false;
}

namespace {

// Content that may reach 4 GiB gets 64-bit size fields in its local header.
bool needs_zip64_local(const ZipFileOptions& options, bool directory) {
  return !directory && (!options.size_hint || *options.size_hint >= ZIP64_HINT_LIMIT);
}

// The local header with the record's CRC-32 and sizes as they stand (zeros while streaming,
// patched afterwards).
template <typename Record>
std::string local_header(const Record& r, bool zip64_local) {
  std::string header;
  append_le32(header, ZIP_LOCAL_HEADER_SIGNATURE);
  append_le16(header, zip64_local ? std::max(r.version_needed, VERSION_ZIP64) : r.version_needed);
  append_le16(header, r.flags);
  append_le16(header, r.method);
  append_le16(header, r.dos_time);
  append_le16(header, r.dos_date);
  append_le32(header, r.crc32);
  append_le32(header, zip64_local ? ZIP_MAX32 : static_cast<std::uint32_t>(r.compressed_size));
  append_le32(header, zip64_local ? ZIP_MAX32 : static_cast<std::uint32_t>(r.uncompressed_size));
  append_le16(header, static_cast<std::uint16_t>(r.name.size()));
  append_le16(header, zip64_local ? 20 : 0);
  header += r.name;
  if (zip64_local) {
    append_le16(header, ZIP64_EXTRA_ID);
    append_le16(header, 16);
    append_le64(header, r.uncompressed_size);
    append_le64(header, r.compressed_size);
  }
  return header;
}

Status check_fits_header(std::string_view name, const ZipCompressedData& data, bool zip64_local) {
  if (!zip64_local && (data.uncompressed_size >= ZIP_MAX32 || data.compressed_size >= ZIP_MAX32)) {
    return make_error("ZIP entry " + std::string(name) + " reached 4 GiB though its size hint was smaller");
  }
  return {};
}

}  // namespace

Status ZipWriter::add_entry(std::string name, const ZipByteSource* source, const ZipFileOptions& options,
                            bool directory) {
  const ZipMethod method = directory ? ZipMethod::Stored : options.method;
  ASSIGN_OR_RETURN(CentralRecord r, start_record(std::move(name), method, options, directory));
  ASSIGN_OR_RETURN(ZipEntryCompressor compressor, ZipEntryCompressor::create(method, options.level, r.name));
  const bool zip64_local = needs_zip64_local(options, directory);

  // Any failure from here on leaves a partial entry in the file.
  failed_ = true;
  RETURN_IF_ERROR(write(local_header(r, zip64_local)));

  const ZipEntryCompressor::Sink sink = [this](std::string_view bytes) { return write(bytes); };
  while (source != nullptr) {
    ASSIGN_OR_RETURN(const std::size_t n, (*source)(std::span<char>(input_)));
    if (n > input_.size()) return make_error("ZIP entry source overran its buffer: " + r.name);
    if (n == 0) break;
    RETURN_IF_ERROR(compressor.add({input_.data(), n}, sink));
  }
  RETURN_IF_ERROR(compressor.finish(sink));

  const ZipCompressedData data = compressor.data();
  std::string patch;
  append_le32(patch, data.crc32);
  if (zip64_local) {
    RETURN_IF_ERROR(write_at(r.local_header_offset + 14, patch));
    patch.clear();
    append_le64(patch, data.uncompressed_size);
    append_le64(patch, data.compressed_size);
    RETURN_IF_ERROR(write_at(r.local_header_offset + ZIP_LOCAL_HEADER_SIZE + r.name.size() + 4, patch));
  } else {
    RETURN_IF_ERROR(check_fits_header(r.name, data, zip64_local));
    append_le32(patch, static_cast<std::uint32_t>(data.compressed_size));
    append_le32(patch, static_cast<std::uint32_t>(data.uncompressed_size));
    RETURN_IF_ERROR(write_at(r.local_header_offset + 14, patch));
  }

  r.crc32 = data.crc32;
  r.uncompressed_size = data.uncompressed_size;
  r.compressed_size = data.compressed_size;
  commit_record(std::move(r));
  return {};
}

Status ZipWriter::add_precompressed_file(std::string_view name, const ZipByteSource& compressed,
                                         const ZipCompressedData& data, const ZipFileOptions& options) {
  ASSIGN_OR_RETURN(CentralRecord r, start_record(std::string(name), options.method, options, false));
  if (options.method != ZipMethod::Stored && options.method != ZipMethod::Deflate &&
      options.method != ZipMethod::Bzip2 && options.method != ZipMethod::Zstd) {
    return make_error("unknown compression method for ZIP entry " + r.name);
  }
  if (options.method == ZipMethod::Stored && data.compressed_size != data.uncompressed_size) {
    return make_error("stored ZIP entry " + r.name + " has different compressed and uncompressed sizes");
  }
  const bool zip64_local = needs_zip64_local(options, false);
  RETURN_IF_ERROR(check_fits_header(r.name, data, zip64_local));
  r.crc32 = data.crc32;
  r.uncompressed_size = data.uncompressed_size;
  r.compressed_size = data.compressed_size;

  failed_ = true;
  RETURN_IF_ERROR(write(local_header(r, zip64_local)));
  // Fewer or more bytes than declared would leave every later offset wrong.
  std::uint64_t copied = 0;
  while (true) {
    ASSIGN_OR_RETURN(const std::size_t n, compressed(std::span<char>(input_)));
    if (n > input_.size()) return make_error("ZIP entry source overran its buffer: " + r.name);
    if (n == 0) break;
    copied += n;
    if (copied > data.compressed_size) break;
    RETURN_IF_ERROR(write({input_.data(), n}));
  }
  if (copied != data.compressed_size) {
    return make_error("compressed data of ZIP entry " + r.name + " is not the " +
                      std::to_string(data.compressed_size) + " bytes declared");
  }
  commit_record(std::move(r));
  return {};
}

Status ZipWriter::finish() {
  RETURN_IF_ERROR(check_usable());
  failed_ = true;
  const std::uint64_t cd_offset = offset_;
  std::string out;
  for (const CentralRecord& r : records_) {
    // Only the fields that overflow go into the ZIP64 extra field, in this fixed order.
    std::string extra;
    for (const std::uint64_t v : {r.uncompressed_size, r.compressed_size, r.local_header_offset}) {
      if (v >= ZIP_MAX32) append_le64(extra, v);
    }
    if (!extra.empty()) {
      const auto len = static_cast<std::uint16_t>(extra.size());
      extra.insert(0, 4, '\0');
      extra[0] = static_cast<char>(ZIP64_EXTRA_ID & 0xFF);
      extra[1] = static_cast<char>(ZIP64_EXTRA_ID >> 8);
      extra[2] = static_cast<char>(len & 0xFF);
      extra[3] = static_cast<char>(len >> 8);
    }
    append_le32(out, ZIP_CENTRAL_HEADER_SIGNATURE);
    append_le16(out, r.version_made_by);
    append_le16(out, extra.empty() ? r.version_needed : std::max(r.version_needed, VERSION_ZIP64));
    append_le16(out, r.flags);
    append_le16(out, r.method);
    append_le16(out, r.dos_time);
    append_le16(out, r.dos_date);
    append_le32(out, r.crc32);
    append_le32(out, clamp32(r.compressed_size));
    append_le32(out, clamp32(r.uncompressed_size));
    append_le16(out, static_cast<std::uint16_t>(r.name.size()));
    append_le16(out, static_cast<std::uint16_t>(extra.size()));
    append_le16(out, 0);  // comment length
    append_le16(out, 0);  // disk number
    append_le16(out, 0);  // internal attributes
    append_le32(out, r.external_attributes);
    append_le32(out, clamp32(r.local_header_offset));
    out += r.name;
    out += extra;
    if (out.size() >= CENTRAL_FLUSH_SIZE) {
      RETURN_IF_ERROR(write(out));
      out.clear();
    }
  }
  RETURN_IF_ERROR(write(out));
  out.clear();

  const std::uint64_t cd_size = offset_ - cd_offset;
  const std::uint64_t count = records_.size();
  if (count >= ZIP_MAX16 || cd_size >= ZIP_MAX32 || cd_offset >= ZIP_MAX32) {
    const std::uint64_t record_pos = offset_;
    append_le32(out, ZIP64_EOCD_SIGNATURE);
    append_le64(out, ZIP64_EOCD_SIZE - 12);  // size of the rest of the record
    append_le16(out, VERSION_MADE_BY);
    append_le16(out, VERSION_ZIP64);
    append_le32(out, 0);  // this disk
    append_le32(out, 0);  // disk holding the central directory
    append_le64(out, count);
    append_le64(out, count);
    append_le64(out, cd_size);
    append_le64(out, cd_offset);
    append_le32(out, ZIP64_LOCATOR_SIGNATURE);
    append_le32(out, 0);
    append_le64(out, record_pos);
    append_le32(out, 1);  // total number of disks
  }
  const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, ZIP_MAX16));
  append_le32(out, ZIP_EOCD_SIGNATURE);
  append_le16(out, 0);
  append_le16(out, 0);
  append_le16(out, count16);
  append_le16(out, count16);
  append_le32(out, clamp32(cd_size));
  append_le32(out, clamp32(cd_offset));
  append_le16(out, 0);  // comment length
  RETURN_IF_ERROR(write(out));
  RETURN_IF_ERROR(flush());
  RETURN_IF_ERROR(file_.close());
  failed_ = false;
  finished_ = true;
  return {};
}

}  // namespace brisvane
