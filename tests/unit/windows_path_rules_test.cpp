// Which reparse points are links, and when a final path can drop its "\\?\" prefix.
#include "platform/windows_path_rules.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(IsLinkReparsePointTest, NeedsTheAttributeAndANameSurrogateTag) {
  constexpr std::uint32_t DIRECTORY = 0x10;
  constexpr std::uint32_t ARCHIVE = 0x20;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool link;
  };
  const Case cases[] = {
      {"junction", DIRECTORY | REPARSE_POINT_ATTRIBUTE, 0xA0000003, true},
      {"symbolic link", ARCHIVE | REPARSE_POINT_ATTRIBUTE, 0xA000000C, true},
      {"directory symbolic link", DIRECTORY | REPARSE_POINT_ATTRIBUTE, 0xA000000C, true},
      {"deduplicated file", ARCHIVE | REPARSE_POINT_ATTRIBUTE, 0x80000013, false},
      {"cloud placeholder", ARCHIVE | REPARSE_POINT_ATTRIBUTE, 0x9000001A, false},
      {"tag 0 (a Unix link under Wine)", ARCHIVE | REPARSE_POINT_ATTRIBUTE, 0, false},
      {"name-surrogate bit alone", REPARSE_POINT_ATTRIBUTE, NAME_SURROGATE_TAG_BIT, true},
      {"stale tag without the attribute", DIRECTORY, 0xA0000003, false},
      {"plain file", ARCHIVE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_link_reparse_point(c.attributes, c.tag), c.link);
  }
}

TEST(StripVerbatimPrefixTest, KeepsThePrefixOnlyWhereItChangesTheMeaning) {
  const std::wstring long_piece(250, L'a');
  struct Case {
    std::wstring final_path;
    std::wstring shown;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\App\\updata", L"C:\\App\\updata"},
      {L"\\\\?\\c:\\", L"c:\\"},
      {L"\\\\?\\D:\\更新\\包", L"D:\\更新\\包"},
      {L"\\\\?\\UNC\\server\\share\\App", L"\\\\server\\share\\App"},
      {L"\\\\?\\unc\\server\\share", L"\\\\server\\share"},
      // Ordinary parsing would drop the trailing dot or space, or open a device.
      {L"\\\\?\\C:\\App\\name.", L"\\\\?\\C:\\App\\name."},
      {L"\\\\?\\C:\\App\\name \\x", L"\\\\?\\C:\\App\\name \\x"},
      {L"\\\\?\\C:\\App\\NUL", L"\\\\?\\C:\\App\\NUL"},
      {L"\\\\?\\C:\\App\\com1.txt", L"\\\\?\\C:\\App\\com1.txt"},
      {L"\\\\?\\C:\\App\\Con .log", L"\\\\?\\C:\\App\\Con .log"},
      {L"\\\\?\\C:\\App\\..\\x", L"\\\\?\\C:\\App\\..\\x"},
      {L"\\\\?\\UNC\\server\\share\\aux", L"\\\\?\\UNC\\server\\share\\aux"},
      // Names that merely resemble devices are ordinary.
      {L"\\\\?\\C:\\App\\console\\com10\\lpt0", L"C:\\App\\console\\com10\\lpt0"},
      // Too long for MAX_PATH without the prefix.
      {L"\\\\?\\C:\\" + long_piece + L"\\" + long_piece, L"\\\\?\\C:\\" + long_piece + L"\\" + long_piece},
      // Volume paths have no ordinary form; plain paths are left alone.
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\App",
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\App"},
      {L"\\\\?\\C:", L"\\\\?\\C:"},
      {L"C:\\App", L"C:\\App"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(strip_verbatim_prefix(c.final_path), c.shown);
  }
}

}  // namespace
}  // namespace brisvane
