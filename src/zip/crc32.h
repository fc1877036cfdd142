// The CRC-32 that ZIP stores for each entry (the polynomial zlib uses), computed with libdeflate.
#pragma once

#include <cstdint>
#include <span>

namespace brisvane {

// `crc` extended by `bytes`; start from 0. An empty span leaves `crc` as it is.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const char> bytes);

}  // namespace brisvane
