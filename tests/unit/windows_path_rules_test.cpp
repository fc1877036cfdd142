// Which reparse points are links, when a final path can drop its "\\?\" prefix, the
// extended-length form every Win32 call is given, and the length a working folder counts.
#include "platform/windows_path_rules.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

// Checks the Windows path rules on literal attributes and strings, so no test here creates a file
// or a link. One function decides which reparse points count as links. Two others convert between
// the extended-length form of a path and the form shown to people, and a round-trip test ties them
// together. The last one measures a folder's length against the working-folder limit.
TEST(IsLinkReparsePointTest, NeedsTheAttributeAndANameSurrogateTag) {
  // These two bits say what kind of entry it is. They are mixed into the rows to show that they do
  // not affect the answer.
  constexpr std::uint32_t DIRECTORY = 0x10;
  constexpr std::uint32_t ARCHIVE = 0x20;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool link;
  };
  // Both conditions must hold. Tag 0xA0000003 contains the name-surrogate bit 0x20000000, but
  // 0x80000013 and 0x9000001A do not, so deduplicated files and cloud placeholders are treated as
  // ordinary files. A tag with the bit counts for nothing when the attribute is absent.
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

// The prefix goes only if the shorter text would still name the same file. A single troublesome
// piece anywhere in the path, even in the middle, keeps the whole path as it was.
TEST(StripVerbatimPrefixTest, KeepsThePrefixOnlyWhereItChangesTheMeaning) {
  // Each piece stays below the usual 255-character limit for one name, while two of them together
  // take the path beyond MAX_PATH.
  const std::wstring long_piece(250, L'a');
  struct Case {
    std::wstring final_path;
    std::wstring shown;
  };
  // For a share, the whole "\\?\UNC\" is replaced by two backslashes, and UNC is recognised in
  // either case. A device name counts even with an extension or with a space before it, as in
  // "com1.txt" and "Con .log". A bare "C:" keeps its prefix because without it the text would mean
  // the current folder on that drive.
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
      // Beyond MAX_PATH the ordinary form is what people know; this layer reads it the same.
      {L"\\\\?\\C:\\" + long_piece + L"\\" + long_piece, L"C:\\" + long_piece + L"\\" + long_piece},
      {L"\\\\?\\UNC\\srv\\share\\" + long_piece + L"\\" + long_piece, L"\\\\srv\\share\\" + long_piece + L"\\" + long_piece},
      // Volume paths have no ordinary form; plain paths are left alone.
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\App",
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\App"},
      {L"\\\\?\\C:", L"\\\\?\\C:"},
      {L"C:\\App", L"C:\\App"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    // The row number labels the case, found by subtracting the array's start from the address of
    // c. This works only while c is a reference into the array; a copy would have an unrelated
    // address.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(strip_verbatim_prefix(c.final_path), c.shown);
  }
}

// The system does not tidy a path that carries the prefix, so slashes, dot pieces and repeated
// separators must be resolved before it is added. Paths that are not fully qualified, and those
// already in a device or extended form, come back unchanged.
TEST(ExtendedLengthFormTest, NormalisesAsOrdinaryParsingWouldAndAddsThePrefix) {
  // This makes 200 + 1 + 200 = 401 characters, well beyond MAX_PATH once a drive is put in front.
  const std::wstring deep = std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b');
  struct Case {
    const char* what;
    std::wstring path;
    std::wstring form;
  };
  // In "C:\App\old\..\new\x\..\y" the first dot-dot removes "old" and the second removes "x",
  // which leaves "C:\App\new\y". At a drive root or share root there is nothing left to remove, so
  // further dot-dots are dropped. One trailing separator survives, but a trailing dot piece leaves
  // none behind.
  const Case cases[] = {
      {"drive path", L"C:\\App\\updata", L"\\\\?\\C:\\App\\updata"},
      {"beyond MAX_PATH", L"D:\\" + deep, L"\\\\?\\D:\\" + deep},
      {"drive root", L"c:\\", L"\\\\?\\c:\\"},
      {"forward slashes", L"C:/App/data/x.json", L"\\\\?\\C:\\App\\data\\x.json"},
      {"dot pieces", L"C:\\App\\.\\data\\.", L"\\\\?\\C:\\App\\data"},
      {"dot-dot pieces", L"C:\\App\\old\\..\\new\\x\\..\\y", L"\\\\?\\C:\\App\\new\\y"},
      {"dot-dot never leaves the root", L"C:\\..\\..\\App", L"\\\\?\\C:\\App"},
      {"dot-dot back to the root", L"C:\\App\\..", L"\\\\?\\C:\\"},
      {"three dots are a name", L"C:\\App\\...\\x", L"\\\\?\\C:\\App\\...\\x"},
      {"repeated separators", L"C:\\\\App//\\data\\\\x", L"\\\\?\\C:\\App\\data\\x"},
      {"trailing separator", L"C:\\App\\updata\\", L"\\\\?\\C:\\App\\updata\\"},
      {"repeated trailing separators", L"C:\\App\\\\", L"\\\\?\\C:\\App\\"},
      {"trailing dot and space kept", L"C:\\App\\name. \\x.", L"\\\\?\\C:\\App\\name. \\x."},
      {"Chinese and spaces", L"C:\\Program Files\\更新 包\\新版.zip", L"\\\\?\\C:\\Program Files\\更新 包\\新版.zip"},
      {"UNC", L"\\\\server\\share\\App\\x", L"\\\\?\\UNC\\server\\share\\App\\x"},
      {"UNC with forward slashes", L"//server/share/App", L"\\\\?\\UNC\\server\\share\\App"},
      {"UNC share root", L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {"UNC share root with separator", L"\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
      {"dot-dot never leaves the share", L"\\\\server\\share\\..\\..\\App", L"\\\\?\\UNC\\server\\share\\App"},
      {"UNC dots and repeats", L"\\\\server\\share\\\\a\\.\\b\\..\\c", L"\\\\?\\UNC\\server\\share\\a\\c"},
      {"already extended", L"\\\\?\\C:\\App\\..\\x", L"\\\\?\\C:\\App\\..\\x"},
      {"already extended UNC", L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {"volume GUID path", L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\App",
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\App"},
      {"device path", L"\\\\.\\NUL", L"\\\\.\\NUL"},
      {"device path with slashes", L"//./pipe/x", L"//./pipe/x"},
      {"NT namespace", L"\\??\\C:\\App", L"\\??\\C:\\App"},
      {"relative", L"App\\..\\x", L"App\\..\\x"},
      {"drive-relative", L"C:App", L"C:App"},
      {"rooted without a drive", L"\\App\\x", L"\\App\\x"},
      {"server without a share", L"\\\\server", L"\\\\server"},
      {"server with an empty share", L"\\\\server\\", L"\\\\server\\"},
      {"no drive letter", L"1:\\App", L"1:\\App"},
      {"empty", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extended_length_form(c.path), c.form);
  }
}

// Stripping the prefix and adding it again must give back the identical string. Otherwise a path
// that had been shown and was then used again could name something else.
TEST(ExtendedLengthFormTest, TheShownFormLeadsBackToTheSameForm) {
  const std::wstring deep = std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b');
  // All elements of the braced list must have one type. The first two are already std::wstring
  // through the concatenation, so the plain literal is wrapped explicitly.
  for (const std::wstring& form : {L"\\\\?\\C:\\" + deep, L"\\\\?\\UNC\\srv\\share\\" + deep,
                                   std::wstring(L"\\\\?\\C:\\更新 包\\x.txt")}) {
    SCOPED_TRACE(::testing::Message() << form.size() << " characters");
    EXPECT_EQ(extended_length_form(strip_verbatim_prefix(form)), form);
  }
}

TEST(WorkingFolderLengthTest, CountsTheFolderWithoutItsClosingBackslash) {
  // "C:\" takes three characters, so the filler is three short of the limit and the whole path
  // lands exactly on it.
  const std::wstring at_limit = L"C:\\" + std::wstring(MAX_WORKING_FOLDER_LENGTH - 3, L'a');
  struct Case {
    std::wstring folder;
    std::size_t length;
  };
  // The first two rows differ only in the closing backslash and must count the same. One character
  // more gives the limit plus one, so the result is not capped. A drive root loses its backslash
  // too, so "C:\" counts 2, and the share path counts 2 + 6 + 1 + 5 + 1 + 3 = 18.
  const Case cases[] = {
      {at_limit, MAX_WORKING_FOLDER_LENGTH},
      {at_limit + L"\\", MAX_WORKING_FOLDER_LENGTH},
      {at_limit + L"b", MAX_WORKING_FOLDER_LENGTH + 1},
      {L"C:\\", 2},
      {L"\\\\server\\share\\App", 18},
      {L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(working_folder_length(c.folder), c.length);
  }
}

}  // namespace
}  // namespace brisvane
