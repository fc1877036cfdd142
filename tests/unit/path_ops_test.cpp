// Tests of sibling names and recursive removal.
#include "base/path_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/path_text.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// The suffix goes after the whole file name and no extension is replaced: "pkg.zip" with ".sha256"
// gives "pkg.zip.sha256", where replace_extension would give "pkg.sha256". The dot in the folder
// "a.b" must not count as the start of an extension either.
TEST(WithSuffixTest, AppendsToTheFullName) {
  struct Case {
    std::string path;
    std::string suffix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inbox/pkg.zip", ".sha256", "inbox/pkg.zip.sha256"},
      {"inbox/pkg.zip", ".failed", "inbox/pkg.zip.failed"},
      {"pkg.zip.failed", ".sha256", "pkg.zip.failed.sha256"},
      {"a.b/launcher", ".brisvane-new-42", "a.b/launcher.brisvane-new-42"},
      {"state/last-result.json", ".tmp-7", "state/last-result.json.tmp-7"},
      {"更新/包.zip", ".备份", "更新/包.zip.备份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " + " + c.suffix);
    const fs::path result = with_suffix(path_from_text(c.path), c.suffix);
    EXPECT_EQ(result, path_from_text(c.expected));
  }
}

// Gives each test an empty folder of its own. The process id and the test's name are both in the
// folder's name, so test processes running side by side do not touch each other's files.
class RemovePathTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("brisvane-remove-test-" + std::to_string(current_pid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a folder of the same name, and its files would
    // falsify the checks.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a tree that a
    // failed test left undeletable does not add a second failure here.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void write(const fs::path& path, const std::string& content = "data") {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written and no
    // handle is open when the test removes the file.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path root_;
};

TEST_F(RemovePathTest, MissingPathIsSuccess) {
  EXPECT_TRUE(remove_path(root_ / "missing"));
  // Here the parent is missing too, which must count as already removed just the same.
  EXPECT_TRUE(remove_path(root_ / "missing" / "deeper"));
}

TEST_F(RemovePathTest, RemovesAFile) {
  write(root_ / "a.txt");
  write(root_ / "b.txt");
  const Status status = remove_path(root_ / "a.txt");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(fs::exists(root_ / "b.txt"));
}

TEST_F(RemovePathTest, RemovesANestedTree) {
  const fs::path tree = root_ / "tree";
  write(tree / "top.txt");
  write(tree / "a" / "b" / "c" / "deep.bin", std::string(5000, 'x'));
  write(tree / "a" / "side.txt");
  write(tree / path_from_text("目录") / path_from_text("文件.txt"));
  fs::create_directories(tree / "empty" / "empty-too");
  // Its name begins with the removed folder's name, so a removal that matched by prefix would take
  // it too.
  write(root_ / "tree-sibling.txt");

  const Status status = remove_path(tree);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(root_ / "tree-sibling.txt"));
}

// Copies of an installation carry its read-only files and folders; they go all the same.
TEST_F(RemovePathTest, RemovesReadOnlyFilesAndFolders) {
  const fs::path tree = root_ / "tree";
  write(tree / "locked" / "readonly.txt");
  write(tree / "readonly-top.txt");
  for (const fs::path& path : {tree / "locked" / "readonly.txt", tree / "readonly-top.txt", tree / "locked"}) {
    // Only the write bits go; the folder can still be listed. On POSIX, deleting an entry needs
    // write permission on its folder, so "locked" is what stands in the way there, not the mode of
    // the file inside.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const Status status = remove_path(tree);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(fs::exists(tree));
}

// A link inside the tree leads outside it: the link goes, what it points at stays.
TEST_F(RemovePathTest, LinksAreRemovedNotFollowed) {
  const fs::path outside = root_ / "outside";
  write(outside / "keep.txt");
  write(outside / "nested" / "keep-too.txt");
  const fs::path tree = root_ / "tree";
  write(tree / "own.txt");
  std::error_code error;
  fs::create_directory_symlink(outside, tree / "folder-link", error);
  // Each link is tried only if the one before was made, so the error shown on skipping is that of
  // the first failure.
  if (!error) fs::create_symlink(outside / "keep.txt", tree / "file-link", error);
  if (!error) fs::create_directory_symlink(outside, root_ / "top-link", error);
  if (error || !fs::is_symlink(tree / "folder-link")) {
    GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
  }

  Status status = remove_path(tree);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(fs::exists(tree));

  // Here the link is the very path to be removed, not an entry met inside a tree.
  status = remove_path(root_ / "top-link");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(fs::is_symlink(root_ / "top-link"));

  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "nested" / "keep-too.txt"));
}

// A dangling link cannot be followed, but it is still there and must go.
TEST_F(RemovePathTest, RemovesADanglingLink) {
  std::error_code error;
  fs::create_symlink(root_ / "nowhere", root_ / "dangling", error);
  if (error || !fs::is_symlink(root_ / "dangling")) {
    GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
  }
  const Status status = remove_path(root_ / "dangling");
  ASSERT_TRUE(status) << status.error().message;
  // symlink_status looks at the link itself. fs::exists follows it to the missing target and would
  // report false even if the link were still there.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root_ / "dangling")));
}

}  // namespace
}  // namespace brisvane
