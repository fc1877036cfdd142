// Folders held open: the path through the handle keeps reaching the held folder whatever is done
// to its name; its privacy checked on the folder held; second names and mounts.
#include "platform/held_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Someone who may write the folder's parent renames it and plants another folder under its
// name: what is reached through the held folder's path is still the folder that was opened.
// (Windows refuses the rename while the folder is held; Linux allows it, and the path goes
// through the open descriptor.)
TEST(HeldFolderTest, ItsPathReachesTheHeldFolderWhateverIsDoneToItsName) {
  TempDir temp;
  const fs::path folder = temp / "work";
  write_text(folder / "own.txt", "the agent's own");
  Result<HeldFolder> held = HeldFolder::open(folder);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(held->pinned());
  EXPECT_EQ(held->named(), folder);
  if (rename_replace(folder, temp / "moved")) {
    write_text(folder / "own.txt", "planted");
  }
  EXPECT_EQ(read_text(held->path() / "own.txt"), "the agent's own");
  write_text(held->path() / "made.txt", "made through the handle");
  EXPECT_FALSE(path_exists(folder / "made.txt") && read_text(folder / "own.txt") == "planted");
  EXPECT_EQ(path_as_named(held->path() / "own.txt").filename(), "own.txt");
  Result<FileIdentity> reached = file_identity(path_as_named(held->path()));
  ASSERT_TRUE(reached);
  EXPECT_TRUE(*reached == held->identity());
}

TEST(HeldFolderTest, OnlyAPlainFolderOfThisUsersOwnIsHeldAsPrivate) {
  TempDir temp;
  write_text(temp / "file", "not a folder");
  Result<HeldFolder> file = HeldFolder::open(temp / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, path_to_text(temp / "file") + " is not a folder");
  ASSERT_TRUE(create_folders(temp / "target"));
  if (testing::make_folder_link(temp / "target", temp / "link")) {
    Result<HeldFolder> link = HeldFolder::open(temp / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "the folder " + path_to_text(temp / "link") + " is a link");
  }
  ASSERT_TRUE(create_folders(temp / "shared"));
  ASSERT_TRUE(set_permissions(temp / "shared", 0777));
  Result<HeldFolder> shared = HeldFolder::open(temp / "shared");
  ASSERT_TRUE(shared) << shared.error().message;
  ASSERT_TRUE(shared->check_private());
  if (Result<std::optional<std::uint32_t>> mode = permission_bits(temp / "shared"); mode && *mode) {
    EXPECT_EQ(**mode, 0700u) << "access for others is taken away";
  }
  ASSERT_TRUE(create_folders(temp / "foreign"));
  if (testing::give_to_another_user(temp / "foreign")) {
    Result<HeldFolder> foreign = HeldFolder::open(temp / "foreign");
    ASSERT_TRUE(foreign) << foreign.error().message;
    const Status checked = foreign->check_private();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "the folder " + path_to_text(temp / "foreign") + " belongs to another user");
  }
}

TEST(LinkFileTest, GivesAFileASecondNameAndRefusesOneInTheWay) {
  TempDir temp;
  write_text(temp / "a.txt", "content");
  ASSERT_TRUE(link_file(temp / "a.txt", temp / "b.txt"));
  EXPECT_TRUE(*file_identity(temp / "a.txt") == *file_identity(temp / "b.txt"));
  write_text(temp / "c.txt", "in the way");
  const Status refused = link_file(temp / "a.txt", temp / "c.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(temp / "c.txt"), "in the way");
}

TEST(SameMountTest, FoldersOfOneVolumeShareItAndAMountedVolumeDoesNot) {
  TempDir temp;
  ASSERT_TRUE(create_folders(temp / "a" / "b"));
  Result<bool> same = on_same_mount(temp / "a", temp / "a" / "b");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(*same);
  if (testing::running_on_windows()) return;
  testing::SmallTmpfs tmpfs(temp / "a" / "mounted");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  Result<bool> other = on_same_mount(temp / "a", temp / "a" / "mounted");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace brisvane
