// GB 18030 / GBK decoding through iconv, with U+FFFD for each malformed sequence.
#include "platform/text_codec.h"

#include <errno.h>
#include <iconv.h>

#include <array>

#include "text/utf8.h"

namespace brisvane {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// How many bytes a sequence that iconv refused covers: a lead byte plus the non-ASCII bytes
// that complete a two- or four-byte form. An ASCII byte is never swallowed, so separators
// and dots after a bad lead byte keep their meaning.
std::size_t malformed_length(std::string_view bytes, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
  const std::size_t left = bytes.size() - pos;
  if (!in(at(0), 0x81, 0xFE) || left < 2) return 1;
  if (in(at(1), 0x80, 0xFE)) return 2;
  if (in(at(1), 0x30, 0x39) && left >= 4 && in(at(2), 0x81, 0xFE) && in(at(3), 0x30, 0x39)) {
    return 4;
  }
  return 1;
}

// Without the converter (a libc built without gconv modules) ASCII is still readable.
std::string decode_ascii_only(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
  }
  return out;
}

}  // namespace

std::string decode_gb18030(std::string_view bytes) {
  iconv_t converter = ::iconv_open("UTF-8", "GB18030");
  if (converter == reinterpret_cast<iconv_t>(-1)) return decode_ascii_only(bytes);
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::array<char, 4096> chunk;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char* input = const_cast<char*>(bytes.data() + pos);
    std::size_t input_left = bytes.size() - pos;
    char* output = chunk.data();
    std::size_t output_left = chunk.size();
    const std::size_t rc = ::iconv(converter, &input, &input_left, &output, &output_left);
    const int code = errno;
    out.append(chunk.data(), static_cast<std::size_t>(output - chunk.data()));
    pos = static_cast<std::size_t>(input - bytes.data());
    if (rc != static_cast<std::size_t>(-1) || code == E2BIG) continue;
    // EILSEQ (a bad sequence) or EINVAL (one cut short by the end): replace it and go on.
    append_utf8(out, REPLACEMENT_CHARACTER);
    pos += malformed_length(bytes, pos);
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(converter);
  return out;
}

}  // namespace brisvane
