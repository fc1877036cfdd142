// Tests of UTF-8 decoding, encoding, validation and repair.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane {
namespace {

const std::string FFFD = "\uFFFD";

TEST(Utf8Test, ValidationAndLossyRepairReplaceEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA4 \xE4\xBD\xA0 \xF0\x9F\x98\x80", true, "\xC3\xA4 \xE4\xBD\xA0 \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      // A lone continuation byte and bytes that never start a sequence.
      {"a\x80z", false, "a" + FFFD + "z"},
      {"\xC0\xC1\xF5\xFF", false, FFFD + FFFD + FFFD + FFFD},
      // A sequence cut short is one replacement, and the byte that cut it is read again.
      {"\xE2\x82", false, FFFD},
      {"\xE2\x82" "A", false, FFFD + "A"},
      {"\xF0\x9F\x98" "\xC3\xA4", false, FFFD + "\xC3\xA4"},
      // Overlong forms, surrogates and values above U+10FFFF fail at the second byte.
      {"\xC0\xAF", false, FFFD + FFFD},
      {"\xE0\x80\xAF", false, FFFD + FFFD + FFFD},
      {"\xED\xA0\x80", false, FFFD + FFFD + FFFD},
      {"\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired);
  }
}

TEST(Utf8Test, EncodesAtEachLengthBoundaryAndReplacesNonScalarValues) {
  struct Case {
    char32_t code;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, FFFD},  // surrogates are not characters
      {0xDFFF, FFFD},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, FFFD},
      {0xFFFFFFFF, FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    std::string out = "x";
    append_utf8(out, c.code);
    EXPECT_EQ(out, "x" + c.bytes);
  }
}

// Every encoded scalar value decodes back to itself in one step of the encoded length and is
// valid; a decoder or encoder slip at any boundary shows up here.
TEST(Utf8Test, DecodingReversesEncodingForEveryScalarValue) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, code);
    const Utf8Step step = decode_utf8_step(text, 0);
    if (!step.valid || step.code != code || step.length != text.size() || !is_valid_utf8(text)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code);
      break;
    }
  }
}

}  // namespace
}  // namespace brisvane
