// The platform's file services on real paths beyond MAX_PATH, and the working folders a
// program can be started in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/disk_space.h"
#include "platform/file_lock.h"
#include "platform/file_mapping.h"
#include "platform/file_system.h"
#include "platform/held_folder.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::TempDir;

// A folder below `base` whose path is some 300 characters long.
std::filesystem::path deep_folder(const TempDir& base) {
  // On Windows the four names have 100, 4, 100 and 60 characters, which with their separators adds
  // 268 to the base. The length is spread over several names because file systems commonly limit a
  // single name to 255. One name also has a space and non-ASCII characters.
  return base.path() / std::string(100, 'a') / "更新 包" / std::string(100, 'b') / std::string(60, 'c');
}

TEST(LongPathFileServicesTest, EveryServiceWorksBeyondMaxPath) {
  TempDir temp;
  const std::filesystem::path folder = deep_folder(temp);
  // The temporary folder's own length varies, so this makes sure that the path really is past the
  // limit of 260 before the services are tried on it.
  ASSERT_GT(folder.native().size(), 290u);
  ASSERT_TRUE(create_folders(folder));
  const std::filesystem::path file = folder / "file.txt";
  ASSERT_TRUE(write_file(file, "content"));
  // Seven bytes and one more give the size of 8 expected below.
  ASSERT_TRUE(append_to_file(file, "+"));

  Result<FileStatus> status = file_status(file);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->is_regular);
  EXPECT_EQ(status->size, 8u);
  EXPECT_EQ(read_text(file), "content+");
  Result<std::vector<DirEntry>> entries = list_directory(folder);
  ASSERT_TRUE(entries) << entries.error().message;
  // The listing has to come before the copy, link and lock files are made, while file.txt is still
  // alone.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "file.txt");
  EXPECT_EQ((*entries)[0].size, 8u);

  const std::filesystem::path copy = folder / "copy.txt";
  ASSERT_TRUE(copy_file_to(file, copy));
  const std::filesystem::path moved = folder / "moved.txt";
  ASSERT_TRUE(rename_replace(copy, moved));
  EXPECT_EQ(read_text(moved), "content+");
  const std::filesystem::path second_name = folder / "second-name.txt";
  ASSERT_TRUE(link_file(file, second_name));
  Result<FileIdentity> identity = file_identity(file);
  ASSERT_TRUE(identity) << identity.error().message;
  Result<FileIdentity> second_identity = file_identity(second_name);
  ASSERT_TRUE(second_identity) << second_identity.error().message;
  // Equal identities show that the link is a second name for the same file, not a copy with equal
  // content.
  EXPECT_EQ(*second_identity, *identity);

  // Whole seconds, so the time reads back equal even where file times are coarser than the
  // clock's.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_TRUE(set_last_written_at(file, when));
  Result<std::chrono::system_clock::time_point> written = last_written_at(file);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, when);
  EXPECT_TRUE(clear_read_only(file));
  EXPECT_TRUE(flush_file(file));
  {
    // The handles opened in this block are closed at its end, before the deletions below; Windows
    // can refuse to delete what is still open.
    Result<File> held = File::open_read_held(file);
    ASSERT_TRUE(held) << held.error().message;
    Result<MappedFile> mapped = MappedFile::open_read(moved);
    ASSERT_TRUE(mapped) << mapped.error().message;
    EXPECT_EQ(std::string(mapped->bytes().begin(), mapped->bytes().end()), "content+");
    Result<HeldFolder> held_folder = HeldFolder::open(folder);
    ASSERT_TRUE(held_folder) << held_folder.error().message;
    Result<FileLockAttempt> lock = try_lock_file(folder / "lock");
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(lock->found, LockFound::Taken);
  }
  Result<VolumeSpace> volume = volume_space(folder);
  ASSERT_TRUE(volume) << volume.error().message;
  // The prefix that lets Windows accept long paths must not show up in a name meant for display.
  EXPECT_EQ(volume->display_name.find("\\\\?\\"), std::string::npos) << volume->display_name;

  // The lock attempt left a file of its own, so it is listed too; copy.txt is not, having been
  // renamed to moved.txt.
  for (const std::filesystem::path& name : {file, moved, second_name, folder / "lock"}) {
    SCOPED_TRACE(path_to_text(name.filename()));
    EXPECT_TRUE(delete_file(name));
  }
  EXPECT_TRUE(delete_empty_directory(folder));
  EXPECT_FALSE(path_exists(folder));
}

TEST(CheckWorkingFolderTest, WindowsStartsProgramsOnlyInFoldersOfAtMost258Characters) {
  TempDir temp;
  // The 1 is for the separator. With a temporary path of 40 characters, base is 41 and the name
  // gets 217, giving 40 + 1 + 217 = 258. The temporary path must stay well below 258, or the
  // unsigned subtraction would wrap.
  const std::size_t base = temp.path().native().size() + 1;
  const std::filesystem::path at_limit = temp.path() / std::string(258 - base, 'a');
  const std::filesystem::path beyond = temp.path() / std::string(259 - base, 'a');
  EXPECT_TRUE(check_working_folder(at_limit));
  // The trailing separator makes the text 259 characters long, yet it does not count towards the
  // limit.
  EXPECT_TRUE(check_working_folder(at_limit.native() + std::filesystem::path::preferred_separator));
  EXPECT_TRUE(check_working_folder(temp.path()));
  Status refused = check_working_folder(beyond);
  // Counted as the system counts it, after "." and ".." are resolved.
  Status refused_indirectly = check_working_folder(beyond / ".." / beyond.filename() / ".");
  // Other systems have no such limit, so both long folders pass and the messages checked below do
  // not arise.
  if (!testing::running_on_windows()) {
    EXPECT_TRUE(refused);
    EXPECT_TRUE(refused_indirectly);
    return;
  }
  const std::string message = " is 259 characters long; Windows starts programs only in folders of at most 258 characters";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the working folder " + path_to_text(beyond) + message);
  ASSERT_FALSE(refused_indirectly);
  // Only the ending is compared, which fixes the counted length of 259 but not how the path itself
  // is spelled.
  EXPECT_TRUE(refused_indirectly.error().message.ends_with(message)) << refused_indirectly.error().message;

  // A start in such a folder fails with that message instead of the system's bare refusal.
  ProcessSpec launch;
  // A program that does exist, so the working folder is what the start fails on.
  launch.program = testing::test_child_program();
  launch.working_dir = beyond;
  Result<ProcessOutput> output = run_and_capture(launch);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, refused.error().message);
}

}  // namespace
}  // namespace brisvane
