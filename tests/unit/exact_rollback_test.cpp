// Whole runs whose rollback must give back exactly what the app root held: the files the update
// kept, which the new version rewrote at its start, and an app root whose volume fills up while
// its files are replaced.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/path_ops.h"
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
#include "transaction/checkpoint.h"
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

    const std::filesystem::path migrated = run.app() / path_from_text(c.migrate);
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
