// Whole runs around the transaction's folder in the inbox: an inbox on another volume is refused
// before anything is stopped, and a transactions folder swapped during the run changes nothing
// the agent restores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/test_support.h"
#include "support/update_run.h"
#include "transaction/checkpoint.h"
#include "transaction/transaction_workspace.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

testing::FileTree app_files(const UpdateRun& run) {
  testing::FileTree tree = testing::snapshot_tree(run.app());
  std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("updata", 0) == 0; });
  return tree;
}

// Files cannot be renamed between two volumes: an inbox on its own volume (a tmpfs mounted
// there, Linux, as root) ends the run before the app is stopped, and the package stays.
TEST(TransactionFolderTest, AnInboxOnAnotherVolumeIsRefusedBeforeAnythingChanges) {
  if (testing::running_on_windows()) GTEST_SKIP() << "tmpfs is a Linux file system";
  UpdateRun run;
  ASSERT_TRUE(create_folders(run.inbox()));
  // Room for the package, whose programs are large in a sanitizer build.
  testing::SmallTmpfs tmpfs(run.inbox(), "256m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  run.drop(run.package("healthy"));
  const testing::FileTree before = app_files(run);

  EXPECT_EQ(run.run(), 0);

  EXPECT_EQ(run.statuses().back(), "failed 无法准备更新工作目录，尚未修改程序文件: the inbox " +
                                       path_to_text(run.inbox()) + " is not on the volume of the app root " +
                                       path_to_text(run.app()));
  EXPECT_EQ(app_files(run), before);
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_EQ(run.state().log_messages().find("[sweep]"), std::string::npos);
}

// Someone who may write the inbox renames the transactions folder once the backup is taken and
// plants one of their own under its name, with a "backup" that holds a program of theirs. The
// agent works through the folder it holds: the failed update is rolled back from its own
// backup, exactly, and nothing planted reaches the app root. (Windows refuses the rename while
// the folder is held.)
TEST(TransactionFolderTest, ASwappedTransactionsFolderChangesNothingTheAgentRestores) {
  UpdateRun run;
  run.drop(run.package("failed"));
  const testing::FileTree before = app_files(run);
  const std::filesystem::path folder = workspaces_folder_in(run.inbox());
  bool swapped = false;
  set_checkpoint_observer([&](std::string_view name) {
    if (name != "backup taken" || swapped) return;
    Result<std::vector<DirEntry>> ids = list_directory(folder);
    if (!ids || ids->size() != 1) return;
    const std::filesystem::path id = ids->front().name;
    if (!rename_replace(folder, with_suffix(folder, ".moved"))) return;
    swapped = true;
    write_text(folder / id / "backup" / "planted.exe", "someone else's program");
    write_text(folder / id / "backup" / "readme.txt", "planted readme");
    write_text(folder / id / "backup.record", "");
  });
  EXPECT_EQ(run.run(), 0);
  set_checkpoint_observer(nullptr);

  EXPECT_EQ(run.statuses().back(), "rolled-back 更新失败，已经恢复旧版本: new app reported startup failure");
  EXPECT_EQ(app_files(run), before);
  EXPECT_FALSE(path_exists(run.app() / "planted.exe"));
  EXPECT_EQ(read_text(run.app() / "readme.txt"), "readme 1.0.0");
}

}  // namespace
}  // namespace brisvane
