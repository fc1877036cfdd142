// UTF-8: decoding one sequence, encoding a code point, validation and lossy repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
// Unicode-recommended substitution, also used by Rust's String::from_utf8_lossy): a lead
// byte with the continuation bytes that may follow it is one subpart, so E2 82 41 becomes
// U+FFFD "A"; any other invalid byte is a subpart of its own. Valid input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace brisvane
