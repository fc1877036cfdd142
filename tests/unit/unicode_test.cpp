// Tests of UTF-16 decoding, white space and full lower-casing.
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace brisvane {
namespace {

const std::string FFFD = "\uFFFD";

TEST(WhiteSpaceTest, TrimAndSplitUseTheUnicodeProperty) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {" a.exe ", "a.exe", {"a.exe"}},
      // Ideographic space, no-break space, next line and line separator are White_Space.
      {"\u3000a b\u00A0c\u0085\u2028", "a b\u00A0c", {"a", "b", "c"}},
      // Zero-width space and the byte-order mark are not.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", {"\u200Bx\uFEFF"}},
      // Invalid bytes are kept as part of the text.
      {" \xFF  \x80 ", "\xFF  \x80", {"\xFF", "\x80"}},
      {"sha  file.zip\n", "sha  file.zip", {"sha", "file.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
    EXPECT_EQ(split_unicode_white_space(c.text), c.words);
  }
}

TEST(LowerCaseTest, FullMappingWithFinalSigma) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"App\\Brisvane.EXE", "app\\brisvane.exe"},
      {"ÄÖÜ ÀÉ", "äöü àé"},
      {"İ", "i\u0307"},                          // the one multi-character mapping
      {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},  // alternating upper/lower block
      {"\u01C5\u1E9E\u2126", "\u01C6\u00DF\u03C9"},  // title case, capital sharp s, ohm
      {"\U00010400", "\U00010428"},                // outside the basic plane
      {"你好.TXT", "你好.txt"},
      // Σ ends a word when a cased letter precedes it and none follows.
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"Σ", "σ"},
      {"ΑΣ.txt", "ασ.txt"},  // "." is case-ignorable, so the t after it follows Σ
      {"ΑΣ.1", "ας.1"},
      {"Α\u0301Σ", "α\u0301ς"},  // a combining mark between the letter and Σ
      {"bad\xFF", "bad" + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_unicode_lower(c.text), c.lower);
  }
}

// The tables are compacted into ranges with steps; a wrong range shows up as a code point
// whose lower case is not already lower case.
TEST(LowerCaseTest, LoweringIsIdempotentForEveryCodePoint) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, code);
    const std::string once = to_unicode_lower(text);
    if (to_unicode_lower(once) != once) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code);
      break;
    }
  }
}

TEST(Utf16Test, DecodesBothByteOrdersAndReplacesBrokenUnits) {
  struct Case {
    std::string little_endian;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string("a\0/\0b\0", 6), "a/b"},
      {"\x60\x4F\x7D\x59", "你好"},
      {std::string("\x3D\xD8\x00\xDE", 4), "\U0001F600"},                      // surrogate pair
      {std::string("\x3D\xD8" "A\0", 4), FFFD + "A"},                      // high, then no low
      {std::string("\x00\xDE" "A\0", 4), FFFD + "A"},                      // lone low
      {"\x3D\xD8", FFFD},                                                  // high at the end
      {std::string("A\0B", 3), "A" + FFFD},                                // odd trailing byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.little_endian));
    EXPECT_EQ(utf16le_to_utf8(c.little_endian), c.expected);
    std::string big_endian = c.little_endian;
    for (std::size_t i = 0; i + 1 < big_endian.size(); i += 2) {
      std::swap(big_endian[i], big_endian[i + 1]);
    }
    EXPECT_EQ(utf16be_to_utf8(big_endian), c.expected);
  }
}

}  // namespace
}  // namespace brisvane
