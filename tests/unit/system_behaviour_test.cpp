// What the agent relies on from the system's own file and error services, checked for real on
// each target (natively on Linux, the Win32 calls under Wine): error texts, copies that carry
// the read-only attribute, a move over an existing file, canonical paths and the temp folder.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

bool on_windows() { return current_executable().extension() == ".exe"; }

TEST(SystemBehaviourTest, ErrorTextsAreOneLineEndingInTheCode) {
  for (int code : {2, 5, 32}) {
    SCOPED_TRACE(code);
    const std::string text = system_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[text.size() - suffix.size() - 1], ' ') << text;
  }
  // A missing file reports the system's own text for its code.
  TempDir temp;
  auto missing = read_file(temp / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, system_error_text(on_windows() ? 2 : ENOENT));
}

TEST(SystemBehaviourTest, CopyCarriesTheReadOnlyAttributeAndReplacesTheTarget) {
  TempDir temp;
  write_text(temp / "source.dll", "new");
  write_text(temp / "target.dll", "old");
  std::error_code error;
  fs::permissions(temp / "source.dll", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(fs::status(temp / "source.dll").permissions() & fs::perms::owner_write, fs::perms::none);
  ASSERT_TRUE(copy_file_to(temp / "source.dll", temp / "target.dll"));
  EXPECT_EQ(read_text(temp / "target.dll"), "new");
  // Wine 8's CopyFileExW leaves the attributes behind (seen here), so only Linux and a real
  // Windows show that the copy is read-only as its source is.
  if (!get_env("WINEPREFIX")) {
    EXPECT_EQ(fs::status(temp / "target.dll").permissions() & fs::perms::owner_write, fs::perms::none);
  }
  for (const char* name : {"source.dll", "target.dll"}) EXPECT_TRUE(clear_read_only(temp / name));
}

// Placing a staged file gives what a copy gives: its bytes and, on POSIX, its permission bits.
TEST(SystemBehaviourTest, PlacingAFileGivesWhatACopyGives) {
  TempDir temp;
  write_text(temp / "staged" / "launcher", "program");
  ASSERT_TRUE(set_permissions(temp / "staged" / "launcher", 0750));
  ASSERT_TRUE(create_folders(temp / "app"));
  ASSERT_TRUE(place_file(temp / "staged" / "launcher", temp / "app" / "launcher.brisvane-new-1"));
  EXPECT_EQ(read_text(temp / "app" / "launcher.brisvane-new-1"), "program");
  if (current_executable().extension() != ".exe") {
    EXPECT_EQ(fs::status(temp / "app" / "launcher.brisvane-new-1").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

TEST(SystemBehaviourTest, RenameReplacesAnExistingFile) {
  TempDir temp;
  write_text(temp / "app.exe.brisvane-new-1", "new");
  write_text(temp / "app.exe", "old");
  ASSERT_TRUE(rename_replace(temp / "app.exe.brisvane-new-1", temp / "app.exe"));
  EXPECT_EQ(read_text(temp / "app.exe"), "new");
  EXPECT_FALSE(path_exists(temp / "app.exe.brisvane-new-1"));
}

TEST(SystemBehaviourTest, CanonicalPathsTakeTheFileSystemsSpelling) {
  TempDir temp;
  const fs::path name = path_from_text("应用.txt");
  write_text(temp / "Mixed Case" / name, "x");
  auto canonical = canonical_path(temp / "Mixed Case" / name);
  ASSERT_TRUE(canonical) << canonical.error().message;
  EXPECT_EQ(canonical->filename(), name);
  EXPECT_EQ(read_text(*canonical), "x");
  if (!on_windows()) return;  // only Windows file names are blind to letter case
  auto other_case = canonical_path(temp / "MIXED CASE" / name);
  ASSERT_TRUE(other_case) << other_case.error().message;
  EXPECT_EQ(other_case->parent_path().filename(), path_from_text("Mixed Case"));
}

TEST(SystemBehaviourTest, TheTempFolderFollowsTheUsersSetting) {
  TempDir temp;
  ASSERT_TRUE(create_folders(temp / "user temp"));
  // GetTempPath2W where the system has it (Wine has not), else GetTempPathW: both read TMP.
  testing::ScopedEnv tmp(on_windows() ? "TMP" : "TMPDIR", path_to_text(temp / "user temp"));
  auto reported = canonical_path(temp_directory());
  auto expected = canonical_path(temp / "user temp");
  ASSERT_TRUE(reported && expected) << path_to_text(temp_directory());
  EXPECT_EQ(*reported, *expected);
}

}  // namespace
}  // namespace brisvane
