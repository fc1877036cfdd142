// Unicode white space, full lower-casing and UTF-16 decoding over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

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
