// UTF-16 decoding and the Unicode white-space and lower-case rules over the generated tables.
#include "text/unicode.h"

#include <algorithm>
#include <cstdint>

#include "text/unicode_tables.h"
#include "text/utf8.h"

namespace brisvane {

namespace {

using unicode_tables::CodeRange;

// upper_bound gives the first range that starts after `code`, so the range before it is the only
// one that can hold it. With ranges 10..20 and 30..40, 25 finds the second, steps back to the
// first and fails on `last`.
bool in_ranges(std::span<const CodeRange> ranges, char32_t code) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  // At begin() `code` lies below the whole table and there is no previous range to step back to,
  // so this test must come first.
  return it != ranges.begin() && code <= std::prev(it)->last;
}

bool is_cased(char32_t code) { return in_ranges(unicode_tables::CASED_RANGES, code); }

bool is_case_ignorable(char32_t code) {
  return in_ranges(unicode_tables::CASE_IGNORABLE_RANGES, code);
}

// Finds its range as in_ranges does, then asks whether the step lands on `code`. In a range from
// 0x100 with step 2 and delta 1, 0x102 gives 0x103, while 0x101 is an odd distance away and comes
// back unchanged.
char32_t simple_lower(char32_t code) {
  const auto ranges = unicode_tables::LOWER_RANGES;
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), code,
      [](char32_t c, const unicode_tables::LowerRange& r) { return c < r.first; });
  if (it == ranges.begin()) return code;
  const auto& range = *std::prev(it);
  if (code > range.last || (code - range.first) % range.step != 0) return code;
  // The sum is done in signed arithmetic because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int32_t>(code) + range.delta);
}

// The multi-code-point mapping of `code`, empty when it has none.
std::string_view special_lower(char32_t code) {
  const auto table = unicode_tables::LOWER_SPECIAL;
  auto it = std::lower_bound(
      table.begin(), table.end(), code,
      [](const unicode_tables::LowerSpecial& s, char32_t c) { return s.code < c; });
  // lower_bound stops at the first entry not below `code`, which may belong to a larger code
  // point.
  if (it == table.end() || it->code != code) return {};
  return it->lower;
}

std::vector<char32_t> decode_lossy(std::string_view text) {
  std::vector<char32_t> codes;
  // Each code point takes at least one byte, so this is never too small.
  codes.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    codes.push_back(step.code);
    pos += step.length;
  }
  return codes;
}

// Σ at `index` is word-final when a cased letter precedes it and none follows it, looking
// through case-ignorable characters on both sides (Unicode's Final_Sigma condition). A
// character that is both cased and case-ignorable counts as cased, as the condition's regular
// expressions allow.
bool is_final_sigma(const std::vector<char32_t>& codes, std::size_t index) {
  bool cased_before = false;
  // Testing before decrementing starts the scan at index - 1 and ends it after 0 without the
  // unsigned index wrapping into a read.
  for (std::size_t i = index; i-- > 0;) {
    if (is_cased(codes[i])) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(codes[i])) break;
  }
  if (!cased_before) return false;
  for (std::size_t i = index + 1; i < codes.size(); ++i) {
    if (is_cased(codes[i])) return false;
    // A character that is neither cased nor ignorable, such as a space, ends the word; letters
    // beyond it no longer matter.
    if (!is_case_ignorable(codes[i])) break;
  }
  return true;
}

std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  // Reads bytes i and i + 1, so callers keep i below `whole`. The unsigned casts stop bytes from
  // 0x80 up being sign-extended into the unit.
  auto unit_at = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  // Rounds down to an even count; a lone last byte is handled after the loop.
  const std::size_t whole = bytes.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < whole; i += 2) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < whole) {
      const char32_t next = unit_at(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        // Skips the low half together with the loop's own step. When `next` is no low surrogate, i
        // stays put and that unit is decoded on its own.
        i += 2;
        continue;
      }
    }
    // append_utf8 turns a surrogate left unpaired here into U+FFFD.
    append_utf8(out, unit);
  }
  if (whole != bytes.size()) append_utf8(out, REPLACEMENT_CHARACTER);
  return out;
}

}  // namespace

bool is_unicode_white_space(char32_t code) {
  return in_ranges(unicode_tables::WHITE_SPACE_RANGES, code);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // These start crossed, so a text with no character to keep is recognised below by begin >= end.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!step.valid || !is_unicode_white_space(step.code)) {
      begin = std::min(begin, pos);
      // Moves on with each kept character, so inner white space stays and only the trailing run
      // falls outside.
      end = pos + step.length;
    }
    pos += step.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_unicode_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t word_begin = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    const bool space = step.valid && is_unicode_white_space(step.code);
    if (space && in_word) {
      words.emplace_back(text.substr(word_begin, pos - word_begin));
      in_word = false;
    } else if (!space && !in_word) {
      word_begin = pos;
      in_word = true;
    }
    pos += step.length;
  }
  // The last word has no white space after it to close it in the loop.
  if (in_word) words.emplace_back(text.substr(word_begin));
  return words;
}

std::string to_unicode_lower(std::string_view text) {
  // Pure ASCII needs neither the tables nor decoding, and no byte changes length.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Decoded as a whole because the sigma rule looks both backwards and forwards from its position.
  const std::vector<char32_t> codes = decode_lossy(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const char32_t code = codes[i];
    // Sigma is settled before the tables because its mapping depends on its neighbours, which they
    // cannot express: in "ΟΣΟΣ" the first becomes σ and the last ς.
    if (code == U'\u03A3') {
      append_utf8(out, is_final_sigma(codes, i) ? U'\u03C2' : U'\u03C3');
    } else if (const std::string_view special = special_lower(code); !special.empty()) {
      out.append(special);
    } else {
      append_utf8(out, simple_lower(code));
    }
  }
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) { return utf16_to_utf8(bytes, true); }

std::string utf16be_to_utf8(std::string_view bytes) { return utf16_to_utf8(bytes, false); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace brisvane
