// Tests of the conversion between paths and UTF-8 text on both targets.
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisvane {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// Valid text survives the trip through a path byte for byte; invalid text comes back repaired
// one U+FFFD per maximal invalid subpart. On POSIX the path keeps the bytes and the display
// form repairs them; on Windows the repair happens on the way into UTF-16. Either way the
// text the agent shows and logs is the same.
TEST(PathTextTest, TextThroughAPathIsKeptOrRepairedByTheSharedRule) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"app/bin/Brisvane.exe", "app/bin/Brisvane.exe"},
      {"\xE6\x9B\xB4\xE6\x96\xB0/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.txt",
       "\xE6\x9B\xB4\xE6\x96\xB0/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.txt"},
      {"\xE2\x82" "A", FFFD + "A"},            // a sequence cut short is one replacement
      {"\xF0\x9F\x98.txt", FFFD + ".txt"},
      {"a\x80\x80z", "a" + FFFD + FFFD + "z"},  // each lone continuation byte is one
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},     // an encoded surrogate is not a character
      {"end\xE4\xBD", "end" + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(path_to_text(path_from_text(c.text)), c.shown);
  }
}

// Windows paths are UTF-16 and may hold unpaired surrogates, which the display form replaces.
TEST(PathTextTest, UnpairedSurrogatesOfAWidePathAreReplaced) {
  using Native = std::filesystem::path::string_type;
  if (sizeof(Native::value_type) != 2) GTEST_SKIP() << "paths are bytes on this system";
  struct Case {
    std::u16string units;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {u"a\xD83D\xDE00" u"b", "a\xF0\x9F\x98\x80" "b"},
      {u"a\xD83D" u"b", "a" + FFFD + "b"},
      {u"\xDE00\xD83D", FFFD + FFFD},
      {u"x\xD83D", "x" + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Native wide;
    for (const char16_t unit : c.units) wide.push_back(static_cast<Native::value_type>(unit));
    EXPECT_EQ(path_to_text(std::filesystem::path(wide)), c.shown);
  }
}

}  // namespace
}  // namespace brisvane
