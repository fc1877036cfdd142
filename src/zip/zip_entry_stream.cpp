// Entry decoding for the stored, Deflate, bzip2 and Zstandard methods over a bounded input window.
#include "zip/zip_entry_stream.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>
// For the frame header, read before an entry is decoded in one call.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "zip/crc32.h"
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

// A whole entry that is at hand in one piece is decoded by libdeflate in one call, about twice
// as fast as zlib; zlib streams every other entry. libdeflate decides only the successes: any
// entry it does not decode to exactly its declared size (corrupt, truncated, shorter or longer
// than declared) is decoded again from its start by zlib, which finds the fault and names it
// as it names it for every entry.
class DeflateDecoder final : public Decoder {
 public:
  // `whole_in` and `whole_out` are the entry's declared compressed and decompressed sizes when
  // both are within ZIP_WHOLE_ENTRY_LIMIT.
  DeflateDecoder(std::optional<std::uint64_t> whole_in, std::optional<std::uint64_t> whole_out)
      : whole_in_(whole_in), whole_out_(whole_out) {}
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
    if (whole_in_ && !tried_whole_) {
      // Only the first step can see the whole entry: later ones follow consumed input.
      tried_whole_ = true;
      if (in.size() == *whole_in_ && out.size() == *whole_out_) {
        if (const std::optional<DecodeStep> whole = decode_whole(in, out)) {
          ended_ = true;
          return *whole;
        }
      }
    }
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
  // The entry decoded in one call when it ends exactly at the end of `out`; nothing otherwise
  // (whatever libdeflate left in `out` is then overwritten by zlib).
  static std::optional<DecodeStep> decode_whole(std::span<const char> in, std::span<char> out) {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) return std::nullopt;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(decompressor, in.data(), in.size(), out.data(),
                                                                  out.size(), &consumed, &produced);
    libdeflate_free_decompressor(decompressor);
    if (rc != LIBDEFLATE_SUCCESS || produced != out.size()) return std::nullopt;
    return DecodeStep{consumed, produced, true};
  }

  z_stream z_{};
  bool initialised_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> whole_in_;
  std::optional<std::uint64_t> whole_out_;
  bool tried_whole_ = false;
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

// The input buffer of a whole entry (ZIP_WHOLE_ENTRY_LIMIT bytes), kept for the next one: a
// buffer of this size comes straight from the system and costs a page fault for every page
// touched, each time it is made anew. Taken and given under a lock, like the decoder.
class SpareWholeInput {
 public:
  std::unique_ptr<char[]> take() {
    {
      const std::lock_guard lock(mutex_);
      if (spare_) return std::move(spare_);
    }
    // Not zero-filled: only bytes read into it are ever used.
    return std::make_unique_for_overwrite<char[]>(ZIP_WHOLE_ENTRY_LIMIT);
  }
  void give(std::unique_ptr<char[]> buffer) {
    const std::lock_guard lock(mutex_);
    if (!spare_) spare_ = std::move(buffer);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<char[]> spare_;
};
SpareWholeInput spare_whole_input;

// Zstandard streams through the library's own window buffer (the frames of a package rarely
// state their content size, which its single-pass shortcut needs), except a whole entry at hand
// in one piece: that is decoded straight into the caller's buffer in one call. As for Deflate,
// that call decides only the successes; anything else is decoded again from the start by the
// stream, which names the fault as it does for every entry.
class ZstdDecoder final : public Decoder {
 public:
  // As for DeflateDecoder.
  ZstdDecoder(std::optional<std::uint64_t> whole_in, std::optional<std::uint64_t> whole_out)
      : whole_in_(whole_in), whole_out_(whole_out) {}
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
    if (whole_in_ && !tried_whole_) {
      tried_whole_ = true;
      if (in.size() == *whole_in_ && out.size() == *whole_out_ && fits_the_stream(in)) {
        const std::size_t produced = ZSTD_decompressDCtx(ds_, out.data(), out.size(), in.data(), in.size());
        if (!ZSTD_isError(produced) && produced == out.size()) return DecodeStep{in.size(), produced, true};
        // The call left the decoder in a state of its own: the stream starts afresh.
        if (ZSTD_isError(ZSTD_initDStream(ds_))) return make_error("could not start the Zstandard decoder");
      }
    }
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
  // Whether every frame of `in` asks for a window the stream accepts (the library's default
  // limit): the one-call decoding needs none, and must not accept what the stream refuses.
  static bool fits_the_stream(std::span<const char> in) {
    while (!in.empty()) {
      ZSTD_frameHeader header{};
      if (ZSTD_getFrameHeader(&header, in.data(), in.size()) != 0) return false;
      if (header.frameType == ZSTD_frame && header.windowSize > (std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT)) {
        return false;
      }
      const std::size_t frame_size = ZSTD_findFrameCompressedSize(in.data(), in.size());
      if (ZSTD_isError(frame_size) || frame_size == 0 || frame_size > in.size()) return false;
      in = in.subspan(frame_size);
    }
    return true;
  }

  ZSTD_DStream* ds_ = nullptr;
  std::optional<std::uint64_t> whole_in_;
  std::optional<std::uint64_t> whole_out_;
  bool tried_whole_ = false;
};

template <typename D, typename... Args>
Result<std::unique_ptr<Decoder>> make_started(Args&&... args) {
  auto decoder = std::make_unique<D>(std::forward<Args>(args)...);
  RETURN_IF_ERROR(decoder->init());
  return std::unique_ptr<Decoder>(std::move(decoder));
}

// Whether the entry is read in one piece: a compressing method, with both sizes within the limit.
bool is_whole_entry(const ZipEntry& entry) {
  return (entry.method == ZIP_METHOD_DEFLATE || entry.method == ZIP_METHOD_ZSTD) &&
         entry.compressed_size <= ZIP_WHOLE_ENTRY_LIMIT && entry.uncompressed_size <= ZIP_WHOLE_ENTRY_LIMIT;
}

Result<std::unique_ptr<Decoder>> make_decoder(const ZipEntry& entry) {
  switch (entry.method) {
    case ZIP_METHOD_STORED:
      return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>());
    case ZIP_METHOD_DEFLATE:
      if (is_whole_entry(entry)) return make_started<DeflateDecoder>(entry.compressed_size, entry.uncompressed_size);
      return make_started<DeflateDecoder>(std::nullopt, std::nullopt);
    case ZIP_METHOD_BZIP2:
      return make_started<Bzip2Decoder>();
    case ZIP_METHOD_ZSTD:
      if (is_whole_entry(entry)) return make_started<ZstdDecoder>(entry.compressed_size, entry.uncompressed_size);
      return make_started<ZstdDecoder>(std::nullopt, std::nullopt);
    default:
      return unsupported_zip("Compression method not supported");
  }
}

}  // namespace

struct ZipEntryStream::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (input_is_spare) spare_whole_input.give(std::move(input));
  }

  std::shared_ptr<ZipSource> source;
  std::unique_ptr<Decoder> decoder;
  std::uint64_t input_offset = 0;         // next compressed byte to fetch from the source
  std::uint64_t compressed_remaining = 0; // compressed bytes not yet fetched
  std::uint64_t output_remaining = 0;     // declared bytes not yet delivered
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  // Not zero-filled: only bytes read into it are ever used. A whole entry larger than the
  // usual window is read into the spare whole-entry buffer instead.
  std::unique_ptr<char[]> input;
  std::size_t input_capacity = 0;
  bool input_is_spare = false;
  std::size_t input_pos = 0;
  std::size_t input_len = 0;
  bool decoder_ended = false;
  bool done = false;
  std::optional<Error> failure;

  std::span<const char> pending() const { return {input.get() + input_pos, input_len - input_pos}; }
  bool input_exhausted() const { return input_pos == input_len && compressed_remaining == 0; }

  // Fills the input buffer as far as the entry's data and the buffer reach, so a whole entry
  // arrives in one piece.
  Status refill() {
    if (input_pos < input_len || compressed_remaining == 0) return {};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input_capacity, compressed_remaining));
    std::size_t n = 0;
    while (n < want) {
      ASSIGN_OR_RETURN(const std::size_t got, source->read_at(input_offset + n, {input.get() + n, want - n}));
      if (got == 0) break;
      n += got;
    }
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
    crc = crc32_update(crc, buffer.first(*produced));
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
  ASSIGN_OR_RETURN(std::unique_ptr<Decoder> decoder, make_decoder(entry));
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  state->decoder = std::move(decoder);
  if (is_whole_entry(entry) && entry.compressed_size > INPUT_BUFFER_SIZE) {
    state->input = spare_whole_input.take();
    state->input_capacity = ZIP_WHOLE_ENTRY_LIMIT;
    state->input_is_spare = true;
  } else {
    state->input = std::make_unique_for_overwrite<char[]>(INPUT_BUFFER_SIZE);
    state->input_capacity = INPUT_BUFFER_SIZE;
  }
  state->input_offset = entry.data_offset;
  state->compressed_remaining = entry.compressed_size;
  state->output_remaining = entry.uncompressed_size;
  state->expected_crc = entry.crc32;
  return ZipEntryStream(std::move(state));
}

Result<std::size_t> ZipEntryStream::read(std::span<char> buffer) { return state_->read(buffer); }

}  // namespace brisvane
