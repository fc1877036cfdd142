// Entry decoding for the stored, Deflate, bzip2 and Zstandard methods over a bounded input window.
#include "zip/zip_entry_stream.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "zip/zip_error.h"
#include "zip/zip_format.h"

namespace brisvane {

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 64 * 1024;
// zlib and libbz2 count in 32-bit units; one step never asks for more than this.
constexpr std::size_t MAX_STEP = std::size_t{1} << 30;

constexpr char DETAIL_TOO_LARGE[] = "Entry data is larger than its declared size";
constexpr char DETAIL_TOO_SHORT[] = "Entry data is shorter than its declared size";
constexpr char DETAIL_TRUNCATED[] = "Compressed data is truncated";
constexpr char UNEXPECTED_END[] = "invalid Zip archive: Unexpected end of archive";

struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;  // the codec's end marker has been decoded
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out` (both non-null spans; `in` may be empty).
  virtual Result<DecodeStep> step(std::span<const char> in, std::span<char> out) = 0;
  // Stored data has no end marker: it ends where the compressed size says.
  virtual bool has_end_marker() const { return true; }
  // A Zstandard entry may hold several frames: input after one frame's end starts the next.
  virtual bool continues_after_end() const { return false; }
};

class StoredDecoder final : public Decoder {
 public:
  Result<DecodeStep> step(std::span<const char> in, std::span<char> out) override {
    const std::size_t n = std::min(in.size(), out.size());
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    return DecodeStep{n, n, false};
  }
  bool has_end_marker() const override { return false; }
};

class DeflateDecoder final : public Decoder {
 public:
  DeflateDecoder() = default;
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;
  ~DeflateDecoder() override {
    if (initialised_) inflateEnd(&z_);
  }

  Status init() {
    // Negative window bits: raw Deflate, as ZIP stores it (no zlib header or trailer).
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return make_error("could not start the Deflate decoder");
    initialised_ = true;
    return {};
  }

  Result<DecodeStep> step(std::span<const char> in, std::span<char> out) override {
    if (ended_) return DecodeStep{0, 0, true};
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return invalid_zip("Corrupt Deflate data");
    ended_ = rc == Z_STREAM_END;
    return DecodeStep{in.size() - z_.avail_in, out.size() - z_.avail_out, ended_};
  }

 private:
  z_stream z_{};
  bool initialised_ = false;
  bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() = default;
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;
  ~Bzip2Decoder() override {
    if (initialised_) BZ2_bzDecompressEnd(&bz_);
  }

  Status init() {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return make_error("could not start the bzip2 decoder");
    initialised_ = true;
    return {};
  }

  Result<DecodeStep> step(std::span<const char> in, std::span<char> out) override {
    // libbz2 refuses any call after its end marker, so the end is remembered here.
    if (ended_) return DecodeStep{0, 0, true};
    bz_.next_in = const_cast<char*>(in.data());
    bz_.avail_in = static_cast<unsigned>(in.size());
    bz_.next_out = out.data();
    bz_.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&bz_);
    if (rc != BZ_OK && rc != BZ_STREAM_END) return invalid_zip("Corrupt bzip2 data");
    ended_ = rc == BZ_STREAM_END;
    return DecodeStep{in.size() - bz_.avail_in, out.size() - bz_.avail_out, ended_};
  }

 private:
  bz_stream bz_{};
  bool initialised_ = false;
  bool ended_ = false;
};

// One finished Zstandard decoder kept for the next entry: a decoder's tables take some hundred
// kilobytes, and making them afresh for each of many small entries costs more than decoding
// them. Streams may live on any thread, so the spare is taken and given under a lock.
class SpareZstdDecoder {
 public:
  ~SpareZstdDecoder() { ZSTD_freeDStream(spare_); }
  ZSTD_DStream* take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(spare_, nullptr);
  }
  void give(ZSTD_DStream* ds) {
    ZSTD_DStream* old = nullptr;
    {
      const std::lock_guard lock(mutex_);
      old = std::exchange(spare_, ds);
    }
    ZSTD_freeDStream(old);
  }

 private:
  std::mutex mutex_;
  ZSTD_DStream* spare_ = nullptr;
};
SpareZstdDecoder spare_zstd_decoder;

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() = default;
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  ~ZstdDecoder() override {
    if (ds_ != nullptr) spare_zstd_decoder.give(ds_);
  }

  Status init() {
    // The library's default window limit (128 MiB) bounds the memory a hostile frame can demand;
    // initDStream also clears whatever an earlier entry left in a reused decoder.
    ds_ = spare_zstd_decoder.take();
    if (ds_ == nullptr) ds_ = ZSTD_createDStream();
    if (ds_ == nullptr || ZSTD_isError(ZSTD_initDStream(ds_))) {
      return make_error("could not start the Zstandard decoder");
    }
    return {};
  }

  Result<DecodeStep> step(std::span<const char> in, std::span<char> out) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ds_, &output, &input);
    if (ZSTD_isError(rc)) {
      if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
        return unsupported_zip("Zstandard window size is too large");
      }
      return invalid_zip("Corrupt Zstandard data");
    }
    return DecodeStep{input.pos, output.pos, rc == 0};
  }

  bool continues_after_end() const override { return true; }

 private:
  ZSTD_DStream* ds_ = nullptr;
};

template <typename D>
Result<std::unique_ptr<Decoder>> make_started() {
  auto decoder = std::make_unique<D>();
  RETURN_IF_ERROR(decoder->init());
  return std::unique_ptr<Decoder>(std::move(decoder));
}

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method) {
  switch (method) {
    case ZIP_METHOD_STORED:
      return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>());
    case ZIP_METHOD_DEFLATE:
      return make_started<DeflateDecoder>();
    case ZIP_METHOD_BZIP2:
      return make_started<Bzip2Decoder>();
    case ZIP_METHOD_ZSTD:
      return make_started<ZstdDecoder>();
    default:
      return unsupported_zip("Compression method not supported");
  }
}

}  // namespace

struct ZipEntryStream::State {
  std::shared_ptr<ZipSource> source;
  std::unique_ptr<Decoder> decoder;
  std::uint64_t input_offset = 0;         // next compressed byte to fetch from the source
  std::uint64_t compressed_remaining = 0; // compressed bytes not yet fetched
  std::uint64_t output_remaining = 0;     // declared bytes not yet delivered
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  // Not zero-filled: only bytes read into it are ever used.
  std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(INPUT_BUFFER_SIZE);
  std::size_t input_pos = 0;
  std::size_t input_len = 0;
  bool decoder_ended = false;
  bool done = false;
  std::optional<Error> failure;

  std::span<const char> pending() const { return {input.get() + input_pos, input_len - input_pos}; }
  bool input_exhausted() const { return input_pos == input_len && compressed_remaining == 0; }

  Status refill() {
    if (input_pos < input_len || compressed_remaining == 0) return {};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_BUFFER_SIZE, compressed_remaining));
    ASSIGN_OR_RETURN(const std::size_t n, source->read_at(input_offset, {input.get(), want}));
    if (n == 0) return make_error(UNEXPECTED_END);
    input_offset += n;
    compressed_remaining -= n;
    input_pos = 0;
    input_len = n;
    return {};
  }

  // After one frame's end a Zstandard entry may go on with another frame; every other codec stops.
  bool at_end() const {
    if (!decoder->has_end_marker()) return input_exhausted();
    return decoder_ended && (!decoder->continues_after_end() || input_exhausted());
  }

  // Decodes at least one byte into `out`, or fails.
  Result<std::size_t> decode_some(std::span<char> out) {
    while (true) {
      RETURN_IF_ERROR(refill());
      if (at_end()) return invalid_zip(DETAIL_TOO_SHORT);
      const std::span<const char> in = pending();
      ASSIGN_OR_RETURN(const DecodeStep step, decoder->step(in, out));
      input_pos += step.consumed;
      decoder_ended = step.ended;
      if (step.produced > 0) return step.produced;
      if (step.consumed == 0 && !step.ended) {
        // No progress: either the input ran out before the end marker, or the codec is stuck.
        if (in.empty()) return invalid_zip(DETAIL_TRUNCATED);
        return invalid_zip("Compressed data is corrupt");
      }
    }
  }

  // Proves that nothing follows the declared size and that the CRC-32 matches.
  Status finish() {
    char scratch[1];
    while (true) {
      RETURN_IF_ERROR(refill());
      if (at_end()) break;
      const std::span<const char> in = pending();
      ASSIGN_OR_RETURN(const DecodeStep step, decoder->step(in, scratch));
      input_pos += step.consumed;
      decoder_ended = step.ended;
      if (step.produced > 0) return invalid_zip(DETAIL_TOO_LARGE);
      if (step.consumed == 0 && !step.ended) {
        if (in.empty()) return invalid_zip(DETAIL_TRUNCATED);
        return invalid_zip("Compressed data is corrupt");
      }
    }
    if (crc != expected_crc) return make_error("Invalid checksum");
    return {};
  }

  Result<std::size_t> fail(Error error) {
    failure = error;
    return std::unexpected(std::move(error));
  }

  Result<std::size_t> read(std::span<char> buffer) {
    if (failure) return std::unexpected(*failure);
    if (done || buffer.empty()) return 0;
    if (output_remaining == 0) {
      if (auto ok = finish(); !ok) return fail(ok.error());
      done = true;
      return 0;
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), output_remaining, MAX_STEP}));
    auto produced = decode_some(buffer.first(want));
    if (!produced) return fail(produced.error());
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(*produced)));
    output_remaining -= *produced;
    if (output_remaining == 0) {
      if (auto ok = finish(); !ok) return fail(ok.error());
      done = true;
    }
    return *produced;
  }
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

Result<ZipEntryStream> ZipEntryStream::open(std::shared_ptr<ZipSource> source, const ZipEntry& entry) {
  ASSIGN_OR_RETURN(std::unique_ptr<Decoder> decoder, make_decoder(entry.method));
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  state->decoder = std::move(decoder);
  state->input_offset = entry.data_offset;
  state->compressed_remaining = entry.compressed_size;
  state->output_remaining = entry.uncompressed_size;
  state->expected_crc = entry.crc32;
  return ZipEntryStream(std::move(state));
}

Result<std::size_t> ZipEntryStream::read(std::span<char> buffer) { return state_->read(buffer); }

}  // namespace brisvane
