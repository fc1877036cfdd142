// What the agent relies on from the system's own file and error services, checked for real on
// each target (natively on Linux, the Win32 calls under Wine): error texts, copies that carry
// the read-only attribute, a move over an existing file, canonical paths and the temp folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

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
  EXPECT_EQ(missing.error().message, system_error_text(testing::running_on_windows() ? 2 : ENOENT));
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

std::atomic<int> copy_beats{0};
void count_copy_beat() { copy_beats += 1; }

// A file this large is copied chunk by chunk on Windows, where the system's copy would hold the
// window's thread for its whole length.
constexpr std::size_t LARGE_FILE_SIZE = 40u << 20;

std::string large_content(char seed) {
  std::string content(LARGE_FILE_SIZE, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(seed + i * 7 + (i >> 20));
  return content;
}

void make_read_only(const fs::path& path) {
  std::error_code error;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, error);
  ASSERT_FALSE(error) << error.message();
}

bool is_read_only(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

TEST(SystemBehaviourTest, LargeCopyKeepsBytesAttributesAndTimeAndKeepsBeating) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case& test : {Case{"new target", false}, Case{"replaced target", true}}) {
    SCOPED_TRACE(test.name);
    TempDir temp;
    const std::string content = large_content('a');
    write_text(temp / "data.pak", content);
    make_read_only(temp / "data.pak");
    if (test.target_exists) write_text(temp / "copy.pak", large_content('z'));
    copy_beats = 0;
    set_heartbeat(&count_copy_beat);
    const Status copied = copy_file_to(temp / "data.pak", temp / "copy.pak");
    set_heartbeat(nullptr);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_TRUE(read_text(temp / "copy.pak") == content) << "the copy's bytes differ from its source's";
    EXPECT_TRUE(is_read_only(temp / "copy.pak"));
    if (testing::running_on_windows()) {
      EXPECT_GT(copy_beats.load(), 1) << "the copy did not beat between its chunks";
      const auto copy_time = last_written_at(temp / "copy.pak");
      const auto source_time = last_written_at(temp / "data.pak");
      ASSERT_TRUE(copy_time && source_time);
      EXPECT_EQ(*copy_time, *source_time);
    }
    for (const char* name : {"data.pak", "copy.pak"}) EXPECT_TRUE(clear_read_only(temp / name));
  }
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
  if (!testing::running_on_windows()) return;  // only Windows file names are blind to letter case
  auto other_case = canonical_path(temp / "MIXED CASE" / name);
  ASSERT_TRUE(other_case) << other_case.error().message;
  EXPECT_EQ(other_case->parent_path().filename(), path_from_text("Mixed Case"));
}

TEST(SystemBehaviourTest, TheTempFolderFollowsTheUsersSetting) {
  TempDir temp;
  ASSERT_TRUE(create_folders(temp / "user temp"));
  // GetTempPath2W where the system has it (Wine has not), else GetTempPathW: both read TMP.
  testing::ScopedEnv tmp(testing::running_on_windows() ? "TMP" : "TMPDIR", path_to_text(temp / "user temp"));
  auto reported = canonical_path(temp_directory());
  auto expected = canonical_path(temp / "user temp");
  ASSERT_TRUE(reported && expected) << path_to_text(temp_directory());
  EXPECT_EQ(*reported, *expected);
}

}  // namespace
}  // namespace brisvane
