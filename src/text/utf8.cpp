// UTF-8 decoding, encoding, validation and repair: the one place these rules live.
#include "text/utf8.h"

namespace brisvane {

Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  // Allowed range of the second byte, per lead byte; it is what excludes overlong forms,
  // surrogates and values above U+10FFFF. Later bytes are always 80..BF.
  std::size_t need;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    // The narrowed bounds sit exactly at the limits: E0 9F BF would be 0x7FF, which fits two
    // bytes, ED A0 80 would be the surrogate 0xD800, and F4 90 80 80 would be 0x110000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Left over are 80..C1 and F5..FF, which can start no valid sequence. Taking one byte keeps
    // callers' loops moving.
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + length >= text.size()) return {REPLACEMENT_CHARACTER, length, false};
    const auto byte = static_cast<unsigned char>(text[pos + length]);
    // The rejected byte is not counted in `length`, so the caller's next step starts at it and a
    // valid character there is not lost.
    if (byte < low || byte > high) return {REPLACEMENT_CHARACTER, length, false};
    // Each later byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (byte & 0x3F);
    ++length;
    // Only the second byte has special bounds, so the full range returns for the rest.
    low = 0x80;
    high = 0xBF;
  }
  return {code, length, true};
}

void append_utf8(std::string& out, char32_t code) {
  // Replacing first means the branches below see only encodable values; U+FFFD itself takes the
  // three-byte one.
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = REPLACEMENT_CHARACTER;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Shortcut for ASCII; the decoder would accept these bytes too.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: a single bad byte grows to three, so `out` may still reallocate.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (step.valid) {
      // Valid sequences are copied as they stand, not encoded again.
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
    pos += step.length;
  }
  return out;
}

}  // namespace brisvane
