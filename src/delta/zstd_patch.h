// Binary patches between two versions of a file: Zstandard frames compressed against the old
// file as a reference prefix (what `zstd --patch-from` makes), with long-distance matching.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace brisvane {

// The largest file a patch can be made against or for: the reference and the new bytes
// together must fit in Zstandard's largest window, 2 GiB.
inline constexpr std::uint64_t MAX_PATCHED_FILE_SIZE = std::uint64_t{1} << 30;

// The patch that turns `base` into `target`, compressed at `level` (1 to 19). Fails when either
// is larger than MAX_PATCHED_FILE_SIZE or the compressor fails.
Result<std::string> make_patch(std::span<const char> base, std::span<const char> target, int level = 19);

// Applies `patch` to `base`, writing the new bytes into `out`, which must be exactly as long as
// the new file. Uses no memory beyond the decoder's own small state: the reference and the
// output are the caller's (file-backed views, typically). The patch's checksum catches a
// damaged patch and a wrong reference. Fails with "the patch is damaged: {reason}" or "the
// patch does not produce {size} bytes".
Status apply_patch(std::span<const char> patch, std::span<const char> base, std::span<char> out);

}  // namespace brisvane
