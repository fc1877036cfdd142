// Binary patches between two versions of a file: Zstandard frames compressed against the old
// file as a reference prefix (what `zstd --patch-from` makes), with long-distance matching.
#include "delta/zstd_patch.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace brisvane {
namespace {

// Zstandard's window limits on 64-bit systems (its stable API does not name them).
constexpr int WINDOW_LOG_MIN = 10;
constexpr int WINDOW_LOG_MAX = 31;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

std::unexpected<Error> damaged(const std::string& reason) {
  return std::unexpected(Error{"the patch is damaged: " + reason, ErrorKind::Malformed});
}

// The smallest window that holds the reference and the new bytes together, so that every part
// of the old file can be matched from anywhere in the new one.
int window_log_for(std::uint64_t base_size, std::uint64_t target_size) {
  const std::uint64_t span = std::max<std::uint64_t>(base_size + target_size, 1);
  const int log = static_cast<int>(std::bit_width(span - 1));
  return std::clamp(log, WINDOW_LOG_MIN, WINDOW_LOG_MAX);
}

}  // namespace

Result<std::string> make_patch(std::span<const char> base, std::span<const char> target, int level) {
  if (base.size() > MAX_PATCHED_FILE_SIZE || target.size() > MAX_PATCHED_FILE_SIZE) {
    return make_error("a file larger than " + std::to_string(MAX_PATCHED_FILE_SIZE) + " bytes is not patched");
  }
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
  if (!context) return make_error("out of memory");
  ZSTD_CCtx* cctx = context.get();
  const int window_log = window_log_for(base.size(), target.size());
  for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level},
                                         std::pair{ZSTD_c_enableLongDistanceMatching, 1},
                                         std::pair{ZSTD_c_windowLog, window_log},
                                         std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value))) {
      return make_error("the compressor refuses its settings");
    }
  }
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, base.data(), base.size()))) {
    return make_error("the compressor cannot take the old file as its reference");
  }
  std::string patch(ZSTD_compressBound(target.size()), '\0');
  const std::size_t written = ZSTD_compress2(cctx, patch.data(), patch.size(), target.data(), target.size());
  if (ZSTD_isError(written)) return make_error(std::string("cannot make the patch: ") + ZSTD_getErrorName(written));
  patch.resize(written);
  patch.shrink_to_fit();
  return patch;
}

Status apply_patch(std::span<const char> patch, std::span<const char> base, std::span<char> out) {
  const unsigned long long content_size = ZSTD_getFrameContentSize(patch.data(), patch.size());
  if (content_size == ZSTD_CONTENTSIZE_ERROR) return damaged("not a Zstandard frame");
  if (content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size != out.size()) {
    return make_error("the patch does not produce " + std::to_string(out.size()) + " bytes");
  }
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
  if (ZSTD_isError(frame_size) || frame_size != patch.size()) return damaged("not exactly one frame");
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
  if (!context) return make_error("out of memory");
  // One call, straight into `out`: the decoder keeps no window of its own, the reference and
  // the output are its window.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, WINDOW_LOG_MAX)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), base.data(), base.size()))) {
    return make_error("the decoder cannot take the installed file as its reference");
  }
  const std::size_t produced = ZSTD_decompressDCtx(context.get(), out.data(), out.size(), patch.data(), patch.size());
  if (ZSTD_isError(produced)) return damaged(ZSTD_getErrorName(produced));
  if (produced != out.size()) return make_error("the patch does not produce " + std::to_string(out.size()) + " bytes");
  return {};
}

}  // namespace brisvane
