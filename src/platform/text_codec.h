// Legacy Chinese text decoding (GBK with its GB 18030 extension).
#pragma once

#include <string>
#include <string_view>

namespace brisvane {

// Decodes GB 18030 / GBK bytes to UTF-8; malformed sequences become U+FFFD.
std::string decode_gb18030(std::string_view bytes);

}  // namespace brisvane
