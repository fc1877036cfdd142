// GB 18030 / GBK decoding with MultiByteToWideChar, with U+FFFD for each malformed sequence.
#include "platform/text_codec.h"

#include <windows.h>

#include <string>

namespace brisvane {

namespace {

// Code page 54936 is GB 18030; where the system lacks it (Wine) 936 still decodes GBK,
// which covers every one- and two-byte sequence.
UINT gb_code_page() {
  static const UINT code_page = IsValidCodePage(54936) ? 54936 : 936;
  return code_page;
}

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Length of the one-, two- or four-byte form starting at `pos`, judged by byte ranges only.
std::size_t sequence_length(std::string_view bytes, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
  const std::size_t left = bytes.size() - pos;
  if (!in(at(0), 0x81, 0xFE) || left < 2) return 1;
  if (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFE)) return 2;
  if (in(at(1), 0x30, 0x39) && left >= 4 && in(at(2), 0x81, 0xFE) && in(at(3), 0x30, 0x39)) {
    return 4;
  }
  return 1;
}

// Appends the UTF-16 of `bytes` when the code page accepts every byte of it.
bool append_wide(std::string_view bytes, std::wstring& out) {
  const int size = static_cast<int>(bytes.size());
  const int count =
      MultiByteToWideChar(gb_code_page(), MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (count <= 0) return false;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(count));
  return MultiByteToWideChar(gb_code_page(), MB_ERR_INVALID_CHARS, bytes.data(), size,
                             out.data() + start, count) == count;
}

std::string wide_to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return {};
  std::string out(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), count, nullptr, nullptr);
  return out;
}

}  // namespace

std::string decode_gb18030(std::string_view bytes) {
  std::wstring wide;
  if (bytes.empty()) return {};
  if (append_wide(bytes, wide)) return wide_to_utf8(wide);
  // Some sequence is malformed: decode one sequence at a time so that each bad one becomes a
  // single U+FFFD and decoding resumes right after it.
  wide.clear();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = sequence_length(bytes, pos);
    if (append_wide(bytes.substr(pos, length), wide)) {
      pos += length;
      continue;
    }
    wide.push_back(L'\uFFFD');
    // A refused two-byte form whose second byte is ASCII keeps that byte: a separator or dot
    // after a bad lead byte keeps its meaning.
    const bool ascii_trail = length == 2 && static_cast<unsigned char>(bytes[pos + 1]) < 0x80;
    pos += ascii_trail ? 1 : length;
  }
  return wide_to_utf8(wide);
}

}  // namespace brisvane
