// CRC-32 through libdeflate, which picks the fastest variant the processor has (carry-less
// multiplication on x86-64) and computes the same value as zlib's crc32.
#include "zip/crc32.h"

#include <libdeflate.h>

namespace brisvane {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const char> bytes) {
  if (bytes.empty()) return crc;
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace brisvane
