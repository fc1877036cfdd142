// Rollback: the app root put back by renames from the backup, the inbox untouched, and what a stuck file does.
#include "transaction/rollback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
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

// An app root with its inbox, backed up, then changed the way a failed update leaves it: the
// files it replaced or deleted moved aside into the backup, new ones beside them.
class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(); }

  void prepare() {
    write_text(root_ / "app-product.json", "marker 1.0");
    write_text(root_ / "app" / "entry.exe", "entry 1.0");
    write_text(root_ / "app" / "removed-by-update.dll", "old library");
    write_text(root_ / "brisvane-updater.exe", "agent 1.0");
    write_text(root_ / "user" / "settings.ini", "the user's settings");
    ASSERT_TRUE(create_folders(root_ / "logs" / "empty"));
    write_text(root_ / "Updata" / "pkg.zip", "package");
    write_text(root_ / "Updata" / "pkg.zip.sha256", "digest");
    write_text(root_ / "Updata" / "update.lock", "lock");
    BackupScope scope;
    for (const char* path : {"app/entry.exe", "app/removed-by-update.dll", "logs", "brisvane-updater.exe",
                             "added.dll", "app/added/deep.txt"}) {
      scope.displace(path);
    }
    ASSERT_TRUE(take_backup(root_, backup_, scope));
    before_ = snapshot_tree(root_);

    replace("app/entry.exe", "entry 2.0");
    move_aside("app/removed-by-update.dll");
    move_aside("logs");
    write_text(root_ / "added.dll", "new library");
    write_text(root_ / "app" / "added" / "deep.txt", "new");
    write_text(root_ / "app-product.json.brisvane-new-4242", "made by the new version");
    write_text(root_ / "Updata" / "update.lock", "lock");
  }

  // What the apply does to a file it replaces or a path it deletes.
  void move_aside(const std::string& relative) {
    const RelativePath rel = to_relative_path(relative);
    ASSERT_TRUE(create_folders(join_relative(backup_, rel).parent_path()));
    ASSERT_TRUE(rename_replace(join_relative(root_, rel), join_relative(backup_, rel)));
  }
  void replace(const std::string& relative, const std::string& text) {
    move_aside(relative);
    write_text(join_relative(root_, to_relative_path(relative)), text);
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

// The files the update kept have a second name in the backup: a new version that replaced one
// (by rename, as careful programs write) or deleted it gets the old file back; one it rewrote in
// place changed under both names: it is named, and the rest of the restore stands.
TEST_F(RollbackTest, KeptFilesComeBackExactlyOrAreNamed) {
  const fs::path settings = root_ / "user" / "settings.ini";
  const struct {
    const char* name;
    std::function<void()> change;
    bool restored;
  } cases[] = {
      {"replaced by rename", [&] {
         write_text(temp_ / "new.ini", "migrated by 2.0");
         ASSERT_TRUE(rename_replace(temp_ / "new.ini", settings));
       }, true},
      {"deleted", [&] { ASSERT_TRUE(delete_file(settings)); }, true},
      {"rewritten in place", [&] { write_text(settings, "migrated by 2.0"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(remove_path(temp_.path()));
    prepare();
    c.change();
    clear_log();
    const Result<RestoreReport> report = restore_backup(root_, backup_);
    ASSERT_TRUE(report) << report.error().message;
    FileTree expected = before_;
    if (c.restored) {
      EXPECT_TRUE(report->changed_in_place.empty());
      EXPECT_EQ(not_restored_exactly(*report), "");
      EXPECT_EQ(log(), RESTORED);
    } else {
      EXPECT_EQ(report->changed_in_place, std::vector<fs::path>{settings});
      EXPECT_EQ(not_restored_exactly(*report),
                "; the new version changed in place, and the restore could not undo: " + path_to_text(settings));
      EXPECT_EQ(log(), "[rollback] " + path_to_text(settings) +
                           " was changed in place since the backup; its previous content cannot be restored\n" +
                           std::string(RESTORED));
      expected["user/settings.ini"] = "migrated by 2.0";
    }
    EXPECT_EQ(snapshot_tree(root_), expected);
  }
}

// A delta's unchanged file is known by its digest: written again with the same bytes, it counts
// as restored.
TEST_F(RollbackTest, AKeptFileWithItsKnownDigestCountsAsRestored) {
  ASSERT_TRUE(remove_path(temp_.path()));
  write_text(root_ / "lib" / "same.dll", "same in both versions");
  BackupScope scope;
  scope.know_digest("lib/same.dll", "e9b6aa4f1c1c6e83c0bb79c4a8fa2fea5f3ac4b9e0b6a0e7bb3e35c58d9c1b5a");
  ASSERT_TRUE(take_backup(root_, backup_, scope));
  ASSERT_TRUE(set_last_written_at(root_ / "lib" / "same.dll", std::chrono::system_clock::now() - std::chrono::hours(2)));
  const Result<RestoreReport> differs = restore_backup(root_, backup_);
  ASSERT_TRUE(differs) << differs.error().message;
  EXPECT_EQ(differs->changed_in_place.size(), 1u) << "a digest that does not match names the file";
  Result<std::string> digest = file_sha256(root_ / "lib" / "same.dll");
  ASSERT_TRUE(digest);
  scope.know_digest("lib/same.dll", *digest);
  ASSERT_TRUE(take_backup(root_, backup_, scope));
  write_text(root_ / "lib" / "same.dll", "same in both versions");
  const Result<RestoreReport> status = restore_backup(root_, backup_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->changed_in_place.empty());
}

// Without a record it can read, the restore puts the backup's files back and removes nothing,
// since any file may be one the app root held before.
TEST_F(RollbackTest, WithoutItsRecordTheRestoreRemovesNothing) {
  const fs::path record = backup_record_path(backup_);
  EXPECT_EQ(record.filename(), "backup.record");
  write_text(record, "K 1 2 - \"cut");
  FileTree expected = snapshot_tree(root_);
  expected["app/entry.exe"] = "entry 1.0";
  expected["app/removed-by-update.dll"] = "old library";
  expected["logs"] = "<folder>";
  expected["logs/empty"] = "<folder>";
  const Result<RestoreReport> report = restore_backup(root_, backup_);
  ASSERT_TRUE(report) << report.error().message;
  const std::string error = "cannot read the backup record " + path_to_text(record) + ": line 1 is cut short";
  ASSERT_TRUE(report->nothing_removed);
  EXPECT_EQ(report->nothing_removed->message, error);
  EXPECT_EQ(snapshot_tree(root_), expected);
  EXPECT_EQ(log(), "[rollback] " + error + "; the backup's files are put back and nothing else is removed\n" +
                       std::string(RESTORED));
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
  read_only_ = {root_ / "bin", root_ / "lib"};
  BackupScope scope;
  scope.displace("bin/tool.exe");
  ASSERT_TRUE(take_backup(root_, backup_, scope));

  // The update wrote into both and left lib writable.
  ASSERT_TRUE(set_permissions(root_ / "bin", 0755));
  ASSERT_TRUE(set_permissions(root_ / "lib", 0755));
  replace("bin/tool.exe", "tool 2.0");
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
  ASSERT_TRUE(take_backup(root_, backup_, BackupScope{}));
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

// The restore renames and deletes only: a volume with no byte left to give does not stop it.
TEST_F(RollbackTest, AFullVolumeDoesNotStopTheRestore) {
  const int code = error_code_of(ErrorKind::NoSpace);
  std::vector<std::unique_ptr<ScopedFileFault>> full;
  for (FileOperation operation : {FileOperation::Copy, FileOperation::Create, FileOperation::Write, FileOperation::Link}) {
    full.push_back(std::make_unique<ScopedFileFault>(
        FileFault{.operation = operation, .failures = 1 << 20, .error_code = code, .path = std::nullopt}));
  }
  const Status status = rollback_app_files(root_, backup_, short_waits());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(root_), before_);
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
  // The backup's files go back first, then what the update added goes.
  EXPECT_EQ(status.error().message, "could not restore the previous app files: " + copied + "; " + deleted);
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
  replace("brisvane-updater.exe", "agent 2.0");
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
