// Whole runs whose rollback must give back exactly what the app root held: the files the update
// kept, which the new version rewrote at its start, and an app root whose volume fills up while
// its files are replaced.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/path_ops.h"
#include "base/relative_path.h"
#include "platform/disk_space.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "records/app_root_build.h"
#include "records/json_records.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "support/update_run.h"
#include "transaction/backup.h"
#include "transaction/checkpoint.h"
#include "transaction/rollback.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

using testing::PackageFile;
using testing::PackageSpec;
using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

constexpr std::string_view SHIPPED = "shipped by 1.0.0\n";
constexpr std::string_view NOTES = "the user's notes\n";

// The 2.0.0 package: it ships config/shipped.ini unchanged, and its new version migrates
// `migrate` (`how`: "rename" or "in-place") and then fails its start.
PackageSpec migrating_package(UpdateRun& run, bool delta, const std::string& migrate, const std::string& how) {
  PackageSpec full = run.package("failed");
  for (PackageFile& file : full.files) {
    if (file.path != "sample-app-behavior.json") continue;
    file.content = "{\"startup\": \"failed\", \"migrate\": \"" + migrate + "\", \"migrateHow\": \"" + how + "\"}";
  }
  full.files.push_back({"config/shipped.ini", std::string(SHIPPED)});
  full.manifest.files = testing::make_manifest(full.manifest.version, full.files).files;
  if (!delta) return full;
  UpdateManifest installed = testing::make_manifest("1.0.0", testing::default_payload("1.0.0"));
  installed.build_id = 100;
  write_text(app_root_build_path(run.inbox()), format_installed_build(installed, 0));
  return testing::make_delta_spec(full, run.app(), "1.0.0", 100);
}

// A new version that rewrites a file the update kept (a delta's unchanged file, the user's own
// file) and then fails: the rollback gives back the old bytes when the file was replaced by a
// rename, and names it when it was rewritten in place, under both of its names at once.
TEST(ExactRollbackTest, FilesTheNewVersionRewroteComeBackOrAreNamed) {
  const struct {
    const char* name;
    bool delta;
    std::string migrate;
    std::string how;
    bool exact;
  } cases[] = {
      {"a delta's unchanged file, rewritten by rename", true, "config/shipped.ini", "rename", true},
      {"a delta's unchanged file, rewritten in place", true, "config/shipped.ini", "in-place", false},
      {"the user's own file, rewritten by rename", false, "user/notes.txt", "rename", true},
      {"the user's own file, rewritten in place", false, "user/notes.txt", "in-place", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    write_text(run.app() / "config" / "shipped.ini", std::string(SHIPPED));
    write_text(run.app() / "user" / "notes.txt", std::string(NOTES));
    const PackageSpec package = migrating_package(run, c.delta, c.migrate, c.how);
    if (c.delta) {
      bool unchanged = false;
      for (const DeltaFile& file : package.manifest.delta) {
        unchanged = unchanged || (file.path == "config/shipped.ini" && file.source == "unchanged");
      }
      ASSERT_TRUE(unchanged) << "the delta takes config/shipped.ini unchanged";
    }
    run.drop(package);

    EXPECT_EQ(run.run(), 0);

    const std::filesystem::path migrated = join_relative(run.app(), to_relative_path(c.migrate));
    std::string expected = "rolled-back 更新失败，已经恢复旧版本: new app reported startup failure";
    if (!c.exact) {
      expected += "; the new version changed in place, and the restore could not undo: " + path_to_text(migrated);
    }
    EXPECT_EQ(run.statuses().back(), expected);
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_EQ(read_text(run.app() / "config" / "shipped.ini"),
              !c.exact && c.migrate == "config/shipped.ini" ? "migrated by 2.0.0\n" : std::string(SHIPPED));
    EXPECT_EQ(read_text(run.app() / "user" / "notes.txt"),
              !c.exact && c.migrate == "user/notes.txt" ? "migrated by 2.0.0\n" : std::string(NOTES));
    EXPECT_FALSE(path_exists(with_suffix(migrated, ".migrating")));
    EXPECT_FALSE(run.workspace_left());
  }
}

// The app root's volume fills up while files are replaced (another program writing): the next
// rename fails for want of space, and the rollback, which only renames, brings back exactly the
// previous version while nothing can be written any more. The package is no fault of its own
// and stays.
TEST(ExactRollbackTest, AVolumeThatFillsUpDuringTheApplyIsRolledBackExactly) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  const testing::FileTree before = [&] {
    testing::FileTree tree = testing::snapshot_tree(run.app());
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("updata", 0) == 0; });
    return tree;
  }();
  const int no_space = error_code_of(ErrorKind::NoSpace);
  std::vector<std::unique_ptr<ScopedFileFault>> full;
  set_checkpoint_observer([&](std::string_view name) {
    if (name != "file renamed in" || !full.empty()) return;
    // From the first file on, nothing more fits on the app root's volume.
    for (FileOperation operation :
         {FileOperation::Copy, FileOperation::Create, FileOperation::Write, FileOperation::Link}) {
      full.push_back(std::make_unique<ScopedFileFault>(FileFault{
          .operation = operation, .failures = 1 << 20, .error_code = no_space, .path = run.app(), .below = true}));
    }
    full.push_back(std::make_unique<ScopedFileFault>(FileFault{.operation = FileOperation::Rename,
                                                               .failures = 1 << 20,
                                                               .error_code = no_space,
                                                               .path = run.app() / "readme.txt"}));
  });
  EXPECT_EQ(run.run(), 0);
  set_checkpoint_observer(nullptr);
  full.clear();

  ASSERT_FALSE(run.records().empty());
  EXPECT_EQ(run.statuses().back(), "rolled-back 更新失败，已经恢复旧版本: cannot replace " +
                                       path_to_text(run.app() / "readme.txt") + ": " + system_error_text(no_space));
  testing::FileTree after = testing::snapshot_tree(run.app());
  std::erase_if(after, [](const auto& entry) { return entry.first.rfind("updata", 0) == 0; });
  EXPECT_EQ(after, before);
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

// Writes into `path` until the volume has no byte left; false when it never fills.
bool fill_volume(const std::filesystem::path& path) {
  Result<File> file = File::create(path);
  if (!file) return false;
  const std::string chunk(64 * 1024, 'f');
  for (int i = 0; i < 1 << 16; ++i) {
    if (!file->write_all(chunk)) return true;
  }
  return false;
}

// The same on a real volume (a 2 MiB tmpfs, Linux, as root): the update's files are staged on
// it, the rest of it is then filled to the last byte, and the files are replaced and put back
// as the apply and the rollback do, by renames alone. The previous version comes back exactly.
TEST(ExactRollbackTest, OnARealVolumeWithNoByteLeftTheRollbackRestoresExactly) {
  if (testing::running_on_windows()) GTEST_SKIP() << "tmpfs is a Linux file system";
  testing::TempDir temp;
  testing::SmallTmpfs tmpfs(temp / "volume");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  const std::filesystem::path app = temp / "volume" / "app";
  const std::filesystem::path staged = app / "updata" / "work" / "extract";
  const std::filesystem::path backup = app / "updata" / "work" / "backup";
  write_text(app / "app.exe", std::string(200000, 'o'));
  write_text(app / "lib" / "core.dll", std::string(300000, 'c'));
  write_text(app / "lib" / "dropped.dll", "dropped by the new release");
  write_text(app / "user" / "notes.txt", std::string(NOTES));
  write_text(staged / "app.exe", std::string(250000, 'n'));
  write_text(staged / "lib" / "core.dll", std::string(350000, 'N'));
  write_text(staged / "lib" / "added" / "new.dll", "new");
  testing::FileTree before = testing::snapshot_tree(app);
  std::erase_if(before, [](const auto& entry) { return entry.first.rfind("updata", 0) == 0; });
  BackupScope scope;
  for (const char* path : {"app.exe", "lib/core.dll", "lib/added/new.dll", "lib/dropped.dll"}) scope.displace(path);
  ASSERT_TRUE(take_backup(app, backup, scope));
  ASSERT_TRUE(fill_volume(app / "updata" / "filler.bin")) << "the volume never filled";
  ASSERT_FALSE(write_file(app / "updata" / "probe.txt", std::string(8192, 'p'))) << "the volume is not full";

  // The apply: each target aside, its staged file in; the dropped file aside.
  for (const char* path : {"app.exe", "lib/core.dll", "lib/dropped.dll"}) {
    ASSERT_TRUE(rename_replace(app / path, backup / path)) << path;
  }
  ASSERT_TRUE(rename_replace(staged / "app.exe", app / "app.exe"));
  ASSERT_TRUE(rename_replace(staged / "lib" / "core.dll", app / "lib" / "core.dll"));
  ASSERT_TRUE(create_folders(app / "lib" / "added"));
  ASSERT_TRUE(rename_replace(staged / "lib" / "added" / "new.dll", app / "lib" / "added" / "new.dll"));

  const Result<RestoreReport> restored = restore_backup(app, backup);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(restored->changed_in_place.empty());
  testing::FileTree after = testing::snapshot_tree(app);
  std::erase_if(after, [](const auto& entry) { return entry.first.rfind("updata", 0) == 0; });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace brisvane
