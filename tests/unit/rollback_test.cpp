// Rollback: the app root rebuilt from the backup, the inbox untouched, and what a stuck file does.
#include "transaction/rollback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path_ops.h"
#include "base/relative_path.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/immutable_folder.h"
#include "support/test_support.h"
#include "transaction/backup.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

// The held-file wait of a run, made short.
AgentTimings short_waits() {
  AgentTimings timings;
  timings.held_file_wait = std::chrono::milliseconds(50);
  timings.held_file_first_pause = std::chrono::milliseconds(1);
  return timings;
}

namespace fs = std::filesystem;
using testing::FileTree;
using testing::read_text;
using testing::snapshot_tree;
using testing::write_text;

constexpr std::string_view RESTORED = "[rollback] previous app files restored\n";

// An app root with its inbox, backed up, then changed the way a failed update leaves it.
class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(); }

  void prepare() {
    write_text(root_ / "app-product.json", "marker 1.0");
    write_text(root_ / "app" / "entry.exe", "entry 1.0");
    write_text(root_ / "app" / "removed-by-update.dll", "old library");
    write_text(root_ / "brisvane-updater.exe", "agent 1.0");
    ASSERT_TRUE(create_folders(root_ / "logs" / "empty"));
    write_text(root_ / "Updata" / "pkg.zip", "package");
    write_text(root_ / "Updata" / "pkg.zip.sha256", "digest");
    write_text(root_ / "Updata" / "update.lock", "lock");
    ASSERT_TRUE(backup_app_files(root_, backup_));
    before_ = snapshot_tree(root_);

    write_text(root_ / "app" / "entry.exe", "entry 2.0");
    ASSERT_TRUE(remove_path(root_ / "app" / "removed-by-update.dll"));
    ASSERT_TRUE(remove_path(root_ / "logs"));
    write_text(root_ / "added.dll", "new library");
    write_text(root_ / "app" / "added" / "deep.txt", "new");
    write_text(root_ / "app-product.json.brisvane-new-4242", "half-installed marker");
    write_text(root_ / "Updata" / "update.lock", "lock");
  }

  void TearDown() override {
    // A test that made entries read-only must not keep the temporary folder from going.
    for (const fs::path& path : read_only_) {
      std::error_code ignored;
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }

  void make_read_only(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    read_only_.push_back(path);
  }

  std::string log() const { return state_.log_messages(); }
  void clear_log() const { (void)remove_path(state_.log_path()); }

  testing::TempDir temp_;
  testing::ScopedStateRoot state_{temp_ / "state"};
  fs::path root_ = temp_ / "app";
  fs::path backup_ = temp_ / "work" / "backup";
  FileTree before_;
  std::vector<fs::path> read_only_;
};

TEST_F(RollbackTest, RestoresTheBackupAndLeavesTheInboxAlone) {
  const Status status = rollback_app_files(root_, backup_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(root_), before_);
  EXPECT_EQ(log(), RESTORED);
}

TEST_F(RollbackTest, AMissingBackupChangesNothing) {
  ASSERT_TRUE(remove_path(backup_));
  const FileTree failed_attempt = snapshot_tree(root_);
  const Status status = rollback_app_files(root_, backup_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "rollback backup is missing");
  EXPECT_EQ(snapshot_tree(root_), failed_attempt);
  EXPECT_EQ(log(), "<missing>");
}

// A delta update leaves its unchanged files where they are: the backup holds no copy of them,
// and the restore keeps them. Without a record it can read, the restore puts the backup's
// files back and removes nothing, since any file may be one the update left in place.
TEST_F(RollbackTest, FilesTheUpdateLeftInPlaceAreKeptOutOfTheBackupAndTheRestore) {
  ASSERT_TRUE(rollback_app_files(root_, backup_));  // the app root as it was before the update
  write_text(root_ / "App" / "Plugin.dll", "plugin, the same in both versions");
  const LeftInPlace left(std::vector<std::string>{"app/plugin.dll", "brisvane-updater.exe"});
  ASSERT_TRUE(backup_app_files(root_, backup_, left));
  write_text(root_ / "app" / "entry.exe", "entry 2.0");
  write_text(root_ / "added.dll", "new library");
  EXPECT_FALSE(path_exists(backup_ / "app" / "Plugin.dll"));
  EXPECT_FALSE(path_exists(backup_ / "brisvane-updater.exe"));
  EXPECT_TRUE(path_exists(backup_ / "app" / "entry.exe"));
  EXPECT_EQ(left_in_place_record(backup_).filename(), "backup-left-in-place.json");
  EXPECT_EQ(read_text(left_in_place_record(backup_)), "[\n  \"app/plugin.dll\",\n  \"brisvane-updater.exe\"\n]");
  const FileTree updated = snapshot_tree(root_);

  const struct {
    const char* record;
    const char* error;
  } damaged[] = {
      {"[\"app/plugin.dll\", \"../outside.dll\"]", "unsafe relative path: ../outside.dll"},
      {"[\"app/plugin.dll\"", "EOF while parsing a list at line 1 column 17"},
      {"app/plugin.dll", "expected value at line 1 column 1"},
  };
  FileTree restored_files = updated;
  restored_files["app/entry.exe"] = "entry 1.0";
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.record);
    write_text(root_ / "app" / "entry.exe", "entry 2.0");
    write_text(left_in_place_record(backup_), c.record);
    clear_log();
    const Result<RestoreReport> report = restore_backup(root_, backup_);
    ASSERT_TRUE(report) << report.error().message;
    const std::string error =
        "cannot read the list of files left in place " + path_to_text(left_in_place_record(backup_)) + ": " + c.error;
    ASSERT_TRUE(report->nothing_removed);
    EXPECT_EQ(report->nothing_removed->message, error);
    EXPECT_EQ(snapshot_tree(root_), restored_files);
    EXPECT_EQ(log(), "[rollback] " + error + "; the backup's files are put back and nothing else is removed\n" +
                         std::string(RESTORED));
  }
  {
    SCOPED_TRACE("the record as the backup wrote it");
    ASSERT_TRUE(write_left_in_place(backup_, left));
    const Status status = rollback_app_files(root_, backup_);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(read_text(root_ / "App" / "Plugin.dll"), "plugin, the same in both versions");
    EXPECT_EQ(read_text(root_ / "brisvane-updater.exe"), "agent 1.0");
    EXPECT_FALSE(path_exists(root_ / "added.dll"));
    EXPECT_EQ(read_text(root_ / "app" / "entry.exe"), "entry 1.0");
  }
  {
    SCOPED_TRACE("a later backup of everything drops the record");
    ASSERT_TRUE(backup_app_files(root_, backup_));
    EXPECT_FALSE(path_exists(left_in_place_record(backup_)));
    EXPECT_TRUE(path_exists(backup_ / "App" / "Plugin.dll"));
  }
}

TEST_F(RollbackTest, ReadOnlyEntriesAreRemovedAndRestored) {
  make_read_only(root_ / "added.dll");
  make_read_only(root_ / "app" / "entry.exe");
  make_read_only(root_ / "app" / "added" / "deep.txt");
  make_read_only(root_ / "app" / "added");
  const Status status = rollback_app_files(root_, backup_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(root_), before_);
  EXPECT_EQ(log(), RESTORED);
}

// A file that cannot be changed (held open by a process that could not be stopped) is passed
// over; the rest is restored, and the file only fails the rollback when it differs from its
// backup. A file the backup holds is replaced by a rename, never deleted first.
TEST_F(RollbackTest, AFileThatCannotBeChangedFailsOnlyWhenItDiffersFromTheBackup) {
  struct Case {
    std::string name;
    std::string stuck;  // relative to the app root
    FileOperation refused;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"added by the update, cannot be deleted", "added.dll", FileOperation::Delete, false},
      {"unchanged, cannot be replaced", "brisvane-updater.exe", FileOperation::Rename, true},
      {"changed, cannot be deleted", "app/entry.exe", FileOperation::Delete, true},
      {"changed, cannot be replaced", "app/entry.exe", FileOperation::Rename, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(remove_path(temp_.path()));
    prepare();
    const fs::path stuck = join_relative(root_, to_relative_path(c.stuck));
    // A failure that waiting does not mend (a held file is the next test's).
    const int code = error_code_of(ErrorKind::Other);
    ScopedFileFault refused({.operation = c.refused, .failures = 1000, .error_code = code, .path = stuck});
    const Status status = rollback_app_files(root_, backup_, short_waits());
    FileTree expected = before_;
    if (c.restored) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(log(), RESTORED);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message,
                "could not restore the previous app files: " + path_to_text(stuck) + ": " + system_error_text(code));
      EXPECT_EQ(log(), "<missing>");
      expected[c.stuck] = testing::read_text(stuck);
    }
    // Everything else is back in any case, with no copy left beside its target.
    EXPECT_EQ(snapshot_tree(root_), expected);
  }
}

// Where the update put a file in place of a folder, or a folder in place of a file, the
// backup's kind of entry comes back.
TEST_F(RollbackTest, AFileAndAFolderSwapBack) {
  write_text(root_ / "logs", "a file where a folder was");
  ASSERT_TRUE(remove_path(root_ / "app" / "entry.exe"));
  write_text(root_ / "app" / "entry.exe" / "inside.txt", "a folder where a file was");
  const Status status = rollback_app_files(root_, backup_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(root_), before_);
}

// Each folder ends with the permissions it had when it was backed up: a read-only folder is
// filled and then read-only again, and one the update opened up is closed.
TEST_F(RollbackTest, FoldersGetTheirPermissionsBack) {
  if (testing::running_on_windows()) GTEST_SKIP() << "POSIX permission bits";
  ASSERT_TRUE(remove_path(temp_.path()));
  write_text(root_ / "bin" / "tool.exe", "tool 1.0");
  write_text(root_ / "lib" / "core.dll", "core 1.0");
  ASSERT_TRUE(set_permissions(root_ / "bin", 0555));
  ASSERT_TRUE(set_permissions(root_ / "lib", 0555));
  read_only_ = {root_ / "bin", root_ / "lib", backup_ / "bin", backup_ / "lib"};
  ASSERT_TRUE(backup_app_files(root_, backup_));
  EXPECT_EQ(permission_bits(backup_ / "bin").value(), 0555u);

  // The update wrote into both and left lib writable.
  ASSERT_TRUE(set_permissions(root_ / "bin", 0755));
  ASSERT_TRUE(set_permissions(root_ / "lib", 0755));
  write_text(root_ / "bin" / "tool.exe", "tool 2.0");
  write_text(root_ / "lib" / "added.dll", "new");
  ASSERT_TRUE(set_permissions(root_ / "bin", 0555));

  const Status status = rollback_app_files(root_, backup_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(testing::read_text(root_ / "bin" / "tool.exe"), "tool 1.0");
  EXPECT_FALSE(path_exists(root_ / "lib" / "added.dll"));
  EXPECT_EQ(permission_bits(root_ / "bin").value(), 0555u);
  EXPECT_EQ(permission_bits(root_ / "lib").value(), 0555u);
}

// A folder whose permissions the agent may not change (another user's) but that has its mode
// already is restored. Root may change any folder's mode but an immutable one's, so the
// immutable attribute stands in for the foreign owner here.
TEST_F(RollbackTest, AFolderWhoseModeIsAlreadyRightNeedsNoChange) {
  if (testing::running_on_windows()) GTEST_SKIP() << "POSIX permission bits";
  ASSERT_TRUE(remove_path(temp_.path()));
  write_text(root_ / "lib" / "core.dll", "core 1.0");
  ASSERT_TRUE(set_permissions(root_ / "lib", 0755));
  ASSERT_TRUE(backup_app_files(root_, backup_));
  write_text(root_ / "added.dll", "new");
  testing::ImmutableFolder locked(root_ / "lib");
  if (!locked.made()) GTEST_SKIP() << "the immutable attribute cannot be set here (needs root)";
  ASSERT_FALSE(set_permissions(root_ / "lib", 0755));

  const Status status = rollback_app_files(root_, backup_);

  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(path_exists(root_ / "added.dll"));
  EXPECT_EQ(read_text(root_ / "lib" / "core.dll"), "core 1.0");
  EXPECT_NE(log().find(RESTORED), std::string::npos) << log();
}

// A copy that runs out of space on the way never leaves a part of a file: the file keeps the
// bytes it had, and the failure names it.
TEST_F(RollbackTest, ACopyThatFailsLeavesTheTargetWhole) {
  const fs::path entry = root_ / "app" / "entry.exe";
  const int code = error_code_of(ErrorKind::NoSpace);
  ScopedFileFault full({.operation = FileOperation::Copy, .failures = 1000, .error_code = code,
                        .path = backup_ / "app" / "entry.exe"});
  const Status status = rollback_app_files(root_, backup_, short_waits());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "could not restore the previous app files: " + path_to_text(entry) + ": " + system_error_text(code));
  FileTree expected = before_;
  expected["app/entry.exe"] = "entry 2.0";
  EXPECT_EQ(snapshot_tree(root_), expected);
}

TEST_F(RollbackTest, EveryPathLeftDifferentIsReported) {
  const fs::path added = root_ / "added.dll";
  const fs::path entry = root_ / "app" / "entry.exe";
  ScopedFileFault no_delete_added({.operation = FileOperation::Delete, .failures = 1000, .path = added});
  ScopedFileFault no_replace_entry({.operation = FileOperation::Rename, .failures = 1000, .error_code = 32,
                                    .path = entry});
  const Status status = rollback_app_files(root_, backup_, short_waits());
  ASSERT_FALSE(status);
  const std::string deleted = path_to_text(added) + ": " + system_error_text(5);
  const std::string copied = path_to_text(entry) + ": " + system_error_text(32);
  EXPECT_EQ(status.error().message, "could not restore the previous app files: " + deleted + "; " + copied);
  EXPECT_EQ(testing::read_text(root_ / "app" / "removed-by-update.dll"), "old library");
}

// Thousands of paths that cannot be brought back would make an outcome record nobody can read:
// the first five are named, with the count of the rest.
TEST_F(RollbackTest, TheFailureNamesTheFirstFivePathsAndCountsTheRest) {
  const struct {
    int stuck;
    std::string rest;
  } cases[] = {{5, ""}, {6, "; and 1 more"}, {1238, "; and 1,233 more"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stuck);
    const fs::path added = root_ / "added";
    for (int i = 0; i < c.stuck; ++i) write_text(added / ("file-" + std::to_string(i) + ".dll"), "new");
    const Status status = [&] {
      ScopedFileFault no_delete({.operation = FileOperation::Delete, .failures = 1 << 20, .path = added, .below = true});
      return rollback_app_files(root_, backup_, short_waits());
    }();
    ASSERT_FALSE(status);
    std::string message = status.error().message;
    const std::string head = "could not restore the previous app files: ";
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    ASSERT_GE(message.size(), head.size() + c.rest.size());
    EXPECT_EQ(message.substr(message.size() - c.rest.size()), c.rest) << message;
    message = message.substr(head.size(), message.size() - head.size() - c.rest.size());
    std::vector<std::string> named;
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t next = message.find("; ", at);
      named.push_back(message.substr(at, next == std::string::npos ? next : next - at));
      at = next == std::string::npos ? next : next + 2;
    }
    ASSERT_EQ(named.size(), 5u) << message;
    for (const std::string& entry : named) {
      EXPECT_EQ(entry.rfind(path_to_text(added / "file-"), 0), 0u) << entry;
      EXPECT_EQ(entry.substr(entry.find(".dll: ")), ".dll: " + system_error_text(5)) << entry;
    }
    ASSERT_TRUE(remove_path(added));
  }
}

// A file that another program holds for a moment (a scanner) is deleted once it lets go.
TEST_F(RollbackTest, AFileHeldForAMomentIsDeletedOnceLetGo) {
  const fs::path added = root_ / "added.dll";
  ScopedFileFault held({.operation = FileOperation::Delete, .failures = 3,
                        .error_code = error_code_of(ErrorKind::SharingViolation), .path = added});
  const Status status = rollback_app_files(root_, backup_, short_waits());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(held.calls(), 4);
  EXPECT_EQ(snapshot_tree(root_), before_);
}

// This agent's own program cannot be deleted while it runs: it is moved aside and the backup's
// copy takes its place.
TEST_F(RollbackTest, TheRunningAgentIsMovedAside) {
  const fs::path agent = root_ / "brisvane-updater.exe";
  write_text(agent, "agent 2.0");
  ScopedRunningImage running(agent);
  ScopedFileFault no_delete({.operation = FileOperation::Delete, .failures = 1000, .path = agent});
  const Status status = rollback_app_files(root_, backup_);
  ASSERT_TRUE(status) << status.error().message;
  FileTree expected = before_;
  expected["brisvane-updater.exe.brisvane-old-" + std::to_string(current_pid())] = "agent 2.0";
  EXPECT_EQ(snapshot_tree(root_), expected);
  EXPECT_EQ(no_delete.calls(), 0);
}

}  // namespace
}  // namespace brisvane
