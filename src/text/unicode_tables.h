// Generated Unicode range tables (unicode_tables.cpp), sorted by code point for binary search.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brisvane::unicode_tables {

// Code points first..last, both included.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Code points first, first + step, ... up to last lower-case to themselves plus delta; the
// code points skipped by the step have no mapping. Ranges never overlap.
struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t step;
};

// A code point whose full lower-case mapping is several code points, given as UTF-8.
struct LowerSpecial {
  char32_t code;
  std::string_view lower;
};

// Version of the Unicode Character Database the tables were generated from.
extern const std::string_view UNICODE_VERSION;

extern const std::span<const CodeRange> WHITE_SPACE_RANGES;
extern const std::span<const CodeRange> CASED_RANGES;
extern const std::span<const CodeRange> CASE_IGNORABLE_RANGES;
extern const std::span<const LowerRange> LOWER_RANGES;
extern const std::span<const LowerSpecial> LOWER_SPECIAL;

}  // namespace brisvane::unicode_tables
