// Tests of the relative-path check, normalisation, path keys, the ZIP entry-name rule and GBK decoding.
#include "base/relative_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/text_codec.h"

namespace brisvane {
namespace {

const std::string FFFD = "\uFFFD";

TEST(CheckRelativePathTest, AcceptsPathsStrictlyInsideAFolder) {
  struct Case {
    std::string text;
    bool allow_dot;
  };
  const std::vector<Case> cases = {
      {"a/b.exe", false},   {"a\\b.exe", false},  {"./a", false},
      {"a//b/", false},     {"a/./b", false},     {" a.exe", false},
      {"a..b", false},      {".a/.b", false},     {"a/ b", false},
      {".", true},          {" . ", true},        {"\u3000a.exe\t", false},
      {"你好/说明.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Status status = check_relative_path(c.text, c.allow_dot);
    EXPECT_TRUE(status) << status.error().message;
  }
}

TEST(CheckRelativePathTest, RefusesWithTheTextAsWritten) {
  struct Case {
    std::string text;
    bool allow_dot;
  };
  const std::vector<Case> cases = {
      {"", false},        {"   ", false},       {"", true},
      {"..", false},      {" .. ", false},      {"a/../b", false},
      {"a\\..", false},   {"/a", false},        {"\\a", false},
      {" /a", false},     {"C:a", false},       {"C:\\a", false},
      {"a:b", false},     {"a/b.txt:stream", false}, {"\\\\server\\share\\a", false},
      {"./", false},      {"./", true},         {"./.", true},
      {".", false},       {" . ", false},       {"//", false},
      // The system cuts a name at NUL, which would turn "..\0" into "..".
      {std::string("..\0", 3), false},          {std::string("a/\0/b", 5), false},
      // Windows drops a trailing "." or " " from each piece: "updata." and "updata " would
      // name the inbox, "..." the folder that holds it. A space at the very end counts, although
      // the other rules look at the trimmed text.
      {"updata.", false}, {"updata ", false},   {"data./x", false},
      {"a /b", false},    {"a\\b.\\c", false},  {"...", false},
      {"a/.../b", false}, {"a/ .. /b", false},  {" a.exe ", false},
      {"a/ ", false},     {"app.", true},       {" . /a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + (c.allow_dot ? " (dot allowed)" : ""));
    const Status status = check_relative_path(c.text, c.allow_dot);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "unsafe relative path: " + c.text);
  }
}

TEST(ToRelativePathTest, SplitsWithoutTrimmingOrChecking) {
  struct Case {
    std::string text;
    RelativePath pieces;
  };
  const std::vector<Case> cases = {
      {" a.exe ", {" a.exe "}},
      {"a\\b//c/./d/", {"a", "b", "c", "d"}},
      {"../x", {"..", "x"}},
      {"./", {}},
      {"", {}},
      {".../.a", {"...", ".a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RelativePath pieces = to_relative_path(c.text);
    EXPECT_EQ(pieces, c.pieces);
  }
  EXPECT_EQ(relative_path_text({"a", "b c", "d"}), "a/b c/d");
  EXPECT_EQ(relative_path_text({"a", "b c", "d"}, '\\'), "a\\b c\\d");
}

TEST(PathKeyTest, EqualKeysNameTheSameFile) {
  struct Case {
    std::string text;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"A\\B//c.TXT", "a/b/c.txt"},
      {"App\\Brisvane.EXE", "app/brisvane.exe"},
      {"app/brisvane.exe", "app/brisvane.exe"},
      {"./APP//Brisvane.exe", "app/brisvane.exe"},
      {"Ä/Über.DLL", "ä/über.dll"},
      {"İ.txt", "i\u0307.txt"},
      // Each piece is a word of its own for the final-sigma rule.
      {"ΟΔΟΣ/ΣΑ", "οδος/σα"},
      {" a.exe ", " a.exe "},
      {"a/../b", "a/b"},
      {"C:Data/x", "data/x"},
      {"a\xFF/b", "a" + FFFD + "/b"},
      {"./", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(path_key(c.text), c.key);
  }
}

TEST(ZipEntryPathTest, DecodesAndSplitsRawNames) {
  struct Case {
    std::string raw;
    std::optional<RelativePath> path;
  };
  const std::vector<Case> cases = {
      {"app/Brisvane.exe", RelativePath{"app", "Brisvane.exe"}},
      {"/x/y", RelativePath{"x", "y"}},
      {"x/./y/", RelativePath{"x", "y"}},
      {"x\\y\\", RelativePath{"x", "y"}},
      {" a/ b", RelativePath{" a", " b"}},
      {"a/..b/.c", RelativePath{"a", "..b", ".c"}},
      // Not UTF-8 and no mark: GBK.
      {"\xC4\xE3\xBA\xC3\x2E\x74\x78\x74", RelativePath{"你好.txt"}},
      {"\xC4\xE3\\\xBA\xC3", RelativePath{"你", "好"}},
      // 5C is a backslash only outside a two-byte character: decoding comes before splitting.
      {"\xC4\xE3\x81\x5C.txt", RelativePath{"你乗.txt"}},
      {"\xFF/b.txt", RelativePath{FFFD, "b.txt"}},
      {"\xC4/x", RelativePath{FFFD, "x"}},
      // Byte-order marks select the decoding and are dropped.
      {"\xEF\xBB\xBF" "a\xFF/b", RelativePath{"a" + FFFD, "b"}},
      {std::string("\xFF\xFE" "a\0/\0`O}Y", 10), RelativePath{"a", "你好"}},
      {std::string("\xFE\xFF\0a\0\\O`Y}", 10), RelativePath{"a", "你好"}},
      {std::string("\xFF\xFE" "a\0\0\xD8", 6), RelativePath{"a" + FFFD}},
      // Valid UTF-8 is taken as it is, a leading mark included.
      {"\xEF\xBB\xBF" "a/b", RelativePath{"\uFEFF" "a", "b"}},
      // Unsafe names.
      {"x/../y", std::nullopt},
      {"..", std::nullopt},
      {"..\\y", std::nullopt},
      {"C:/y", std::nullopt},
      {"a/b:c", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"./", std::nullopt},
      {"././/", std::nullopt},
      {std::string("\xFF\xFE.\0.\0/\0x\0", 10), std::nullopt},
      {"\xC4\xE3/../x", std::nullopt},
      // A piece that Windows would shorten by a trailing "." or " ".
      {"pkg./a.dll", std::nullopt},
      {"pkg/a.dll ", std::nullopt},
      {" a /b", std::nullopt},
      {"a/.../b", std::nullopt},
      {"a\\b.\\c", std::nullopt},
      {std::string("..\0/x", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    EXPECT_EQ(zip_entry_path(c.raw), c.path);
  }
}

TEST(DecodeGb18030Test, ReplacesEachMalformedSequenceAndResynchronises) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain.txt", "plain.txt"},
      {"\xC4\xE3\xBA\xC3", "你好"},
      {"\xC4\xE3\xC4", "你" + FFFD},      // lead byte cut short by the end
      {"\xC4/\xBA\xC3", FFFD + "/好"},    // an ASCII byte after a lead byte survives
      {"\xFF\xC4\xE3", FFFD + "你"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_gb18030(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace brisvane
