// Backup of the app root: what is copied, what is left out, and how it fails.
#include "base/app_paths.h"
#include "transaction/backup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/deadline.h"
#include "support/special_file.h"
#include "support/test_support.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;
using testing::snapshot_tree;
using testing::SpecialKind;
using testing::TempDir;
using testing::write_text;

// An app root with nested files, an empty folder and a folder named updata below the top.
void make_app_root(const fs::path& root) {
  write_text(root / "app-product.json", "{}");
  write_text(root / "app" / "entry.exe", "entry");
  write_text(root / "app" / "updata" / "nested.txt", "kept: not the inbox");
  write_text(root / "updata2", "kept: another name");
  write_text(root / "updat", "kept: another name");
  ASSERT_TRUE(create_folders(root / "logs" / "empty"));
}

const FileTree APP_ROOT_COPY = {
    {"app", "<folder>"},
    {"app-product.json", "{}"},
    {"app/entry.exe", "entry"},
    {"app/updata", "<folder>"},
    {"app/updata/nested.txt", "kept: not the inbox"},
    {"logs", "<folder>"},
    {"logs/empty", "<folder>"},
    {"updat", "kept: another name"},
    {"updata2", "kept: another name"},
};

TEST(BackupTest, CopiesTheAppRootButTheTopLevelInboxInAnyLetterCase) {
  struct Case {
    std::string inbox;
    bool is_folder;
  };
  const std::vector<Case> cases = {
      {"updata", true}, {"UPDATA", true}, {"Updata", true}, {"updata", false}, {"uPdAtA", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inbox + (c.is_folder ? " folder" : " file"));
    TempDir temp;
    const fs::path root = temp / "app";
    make_app_root(root);
    if (c.is_folder) {
      write_text(root / c.inbox / "pkg.zip", "package");
      write_text(root / c.inbox / "pkg.zip.sha256", "digest");
    } else {
      write_text(root / c.inbox, "a file where the inbox would be");
    }
    const Status status = backup_app_files(root, temp / "work" / "backup");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(snapshot_tree(temp / "work" / "backup"), APP_ROOT_COPY);
  }
}

TEST(BackupTest, RemovesAnEarlierBackupFirst) {
  TempDir temp;
  const fs::path root = temp / "app";
  make_app_root(root);
  const fs::path backup = temp / "backup";
  write_text(backup / "stale.txt", "from an earlier attempt");
  write_text(backup / "app" / "entry.exe", "older entry");
  write_text(backup / "gone" / "deep.txt", "from an earlier attempt");
  const Status status = backup_app_files(root, backup);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(backup), APP_ROOT_COPY);
}

TEST(BackupTest, CopiesLargeFilesWhole) {
  TempDir temp;
  std::string large(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  write_text(temp / "app" / "big.bin", large);
  write_text(temp / "app" / "zero.bin", "");
  const Status status = backup_app_files(temp / "app", temp / "backup");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(testing::read_text(temp / "backup" / "big.bin"), large);
  EXPECT_EQ(testing::read_text(temp / "backup" / "zero.bin"), "");
}

TEST(BackupTest, SymbolicLinksFailTheBackup) {
  struct Case {
    std::string link;  // below the app root
    bool to_folder;
  };
  const std::vector<Case> cases = {{"app/link-to-file", false}, {"linked-folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir temp;
    const fs::path root = temp / "app";
    make_app_root(root);
    const fs::path link = root / path_from_text(c.link);
    std::error_code error;
    if (c.to_folder) {
      fs::create_directory_symlink(root / "logs", link, error);
    } else {
      fs::create_symlink(root / "app-product.json", link, error);
    }
    auto status = file_status(link, /*follow_links=*/false);
    if (error || !status || !status->is_link) GTEST_SKIP() << "symbolic links cannot be made here";
    const Status backup = backup_app_files(root, temp / "backup");
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().message, "symbolic links are not supported: " + path_to_text(link));
  }
}

// A backup folder that lies inside the app root (a temporary folder set there) is never
// copied into itself, nor is the workspace that holds it; the rest of that folder is.
TEST(BackupTest, NeverCopiesItsOwnWorkspaceWhenItLiesInsideTheAppRoot) {
  const struct {
    const char* name;
    std::string backup;  // below the app root
    FileTree copied;     // besides APP_ROOT_COPY
  } cases[] = {
      {"in a workspace in a temporary folder", "tmp/BrisvaneUpdate/1-2/backup",
       {{"tmp", "<folder>"}, {"tmp/cache.txt", "cache"}, {"tmp/BrisvaneUpdate", "<folder>"}}},
      {"at the top of the app root", "backup", {{"tmp", "<folder>"}, {"tmp/cache.txt", "cache"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path root = temp / "app";
    make_app_root(root);
    write_text(root / "tmp" / "cache.txt", "cache");
    const fs::path backup = root / path_from_text(c.backup);
    if (backup.parent_path() != root) {
      ASSERT_TRUE(create_folders(backup.parent_path() / "extract"));
    }
    const Status status = backup_app_files(root, backup);
    ASSERT_TRUE(status) << status.error().message;
    FileTree expected = APP_ROOT_COPY;
    expected.insert(c.copied.begin(), c.copied.end());
    EXPECT_EQ(snapshot_tree(backup), expected);
  }
}

// Apps keep FIFOs and sockets in their folders; they hold no content, and opening one could
// wait forever with the app already stopped.
TEST(BackupTest, SpecialFilesAreLeftOutAndLogged) {
  TempDir temp;
  testing::ScopedStateRoot state(temp / "state");
  const fs::path root = temp / "app";
  make_app_root(root);
  const fs::path fifo = root / "instance.pipe";
  const fs::path socket = root / "app" / "agent.sock";
  if (!testing::special_files_supported()) GTEST_SKIP() << "this system keeps no FIFOs or sockets in folders";
  ASSERT_TRUE(make_special_file(fifo, SpecialKind::Fifo));
  ASSERT_TRUE(make_special_file(socket, SpecialKind::Socket));
  Status status;
  EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), [&] { status = backup_app_files(root, temp / "backup"); },
                                       [&] { testing::release_fifo(fifo); }));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(temp / "backup"), APP_ROOT_COPY);
  const std::string log = state.log_messages();
  for (const fs::path& special : {fifo, socket}) {
    EXPECT_NE(log.find("[backup] skipped special file " + path_to_text(special) + "\n"), std::string::npos) << log;
    Result<FileStatus> left = file_status(special, /*follow_links=*/false);
    EXPECT_TRUE(left && left->is_special);
  }
}

// The failure names the file, so a user can tell which program holds it.
TEST(BackupTest, AFailedCopyEndsTheBackupNamingTheFile) {
  TempDir temp;
  const fs::path root = temp / "app";
  make_app_root(root);
  ScopedFileFault fault({.operation = FileOperation::Copy, .path = root / "app" / "entry.exe"});
  const Status status = backup_app_files(root, temp / "backup");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "cannot copy " + path_to_text(root / "app" / "entry.exe") + ": " + system_error_text(5));
  EXPECT_EQ(fault.calls(), 1);
  EXPECT_FALSE(path_exists(temp / "backup" / "app" / "entry.exe"));
}

TEST(CopyTreeTest, AMissingSourceFailsWithTheListingError) {
  TempDir temp;
  const auto expected = list_directory(temp / "missing");
  ASSERT_FALSE(expected);
  const Status status = copy_tree(temp / "missing", temp / "copy", false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "cannot list " + path_to_text(temp / "missing") + ": " + expected.error().message);
}

TEST(CopyTreeTest, WithoutSkipInboxTheTopLevelInboxIsCopiedAndFilesAreReplaced) {
  TempDir temp;
  write_text(temp / "from" / "updata" / "pkg.zip", "package");
  write_text(temp / "from" / "a.txt", "new");
  write_text(temp / "to" / "a.txt", "old and longer");
  write_text(temp / "to" / "other.txt", "stays");
  const Status status = copy_tree(temp / "from", temp / "to", false);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(temp / "to"), (FileTree{{"a.txt", "new"},
                                                   {"other.txt", "stays"},
                                                   {"updata", "<folder>"},
                                                   {"updata/pkg.zip", "package"}}));
}

TEST(InboxNameTest, MatchesUpdataInAnyAsciiLetterCaseOnly) {
  struct Case {
    std::string name;
    bool inbox;
  };
  const std::vector<Case> cases = {
      {"updata", true},    {"UPDATA", true},   {"UpData", true},  {"updata ", false},
      {"updata.", false},  {"updat", false},   {"updatas", false}, {"upd\xC3\xA1ta", false},
      {"ｕｐｄａｔａ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_inbox_name(path_from_text(c.name)), c.inbox);
  }
}

}  // namespace
}  // namespace brisvane
