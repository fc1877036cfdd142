// UTF-8 and UTF-16 decoding, Unicode white space and full lower-casing over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// One step of UTF-8 decoding: the code point and the number of bytes it took. An invalid
// sequence decodes as U+FFFD with the length of its maximal valid prefix (at least 1).
struct Utf8Step {
  char32_t code;
  std::size_t length;
  bool valid;
};

// Decodes the sequence starting at text[pos]; pos must be < text.size(). Never fails.
Utf8Step decode_utf8_step(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every maximal invalid subpart replaced by one U+FFFD (the
// Unicode-recommended substitution, also used by Rust's String::from_utf8_lossy).
std::string to_valid_utf8(std::string_view bytes);

// The White_Space property of the Unicode Character Database.
bool is_unicode_white_space(char32_t code);

// `text` without White_Space characters at either end. Invalid bytes count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

// The non-empty runs of `text` between White_Space characters, in order.
std::vector<std::string> split_unicode_white_space(std::string_view text);

// The full Unicode lower-case mapping of `text` (İ becomes "i\u0307"), with the Final_Sigma
// rule for Σ; invalid UTF-8 is replaced by U+FFFD first. Locale-independent.
std::string to_unicode_lower(std::string_view text);

// The byte with ASCII letters "A"-"Z" folded to lower case; every other byte unchanged.
char ascii_lower(char c);

// True when both texts have the same length and equal bytes after ASCII letters are folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// UTF-16 bytes (little- or big-endian) as UTF-8. An unpaired surrogate and an odd trailing
// byte each become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf16be_to_utf8(std::string_view bytes);

}  // namespace brisvane
