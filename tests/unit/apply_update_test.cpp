// Installing a package's files into the app root: preserve, delete, retries, verification, progress.
#include "transaction/apply_update.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/path_ops.h"
#include "base/relative_path.h"
#include "intake/app_marker.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "records/update_result.h"
#include "support/app_fixture.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "transaction/backup.h"
#include "transaction/rollback.h"
#include "ui/progress_observer.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::PackageFile;
using testing::read_text;
using testing::write_text;

const std::string VERSION = "2.0.0";

// The fixture app at 1.0.0 and an extracted payload of 2.0.0: launcher, entry, agent, marker,
// plus whatever a test adds.
struct Scene {
  Scene() {
    files_ = testing::default_payload(VERSION);
    files_.push_back({"app-product.json", AppFixture::marker_json(VERSION)});
  }

  // Writes the payload and builds the manifest from files_; `payload_override` puts other
  // bytes into the payload than the manifest describes.
  void make_package(const std::vector<PackageFile>& payload_override = {}) {
    manifest_ = testing::make_manifest(VERSION, files_);
    manifest_.preserve = preserve_;
    manifest_.delete_paths = delete_;
    for (const PackageFile& file : files_) write_text(join_relative(payload_, to_relative_path(file.path)), file.content);
    for (const PackageFile& file : payload_override) write_text(join_relative(payload_, to_relative_path(file.path)), file.content);
  }

  Status apply(std::optional<ProgressWindow> window = std::nullopt) {
    StageReporter reporter{window, "1700000000000-42", VERSION, app_.inbox() / "pkg.zip"};
    AgentTimings timings;
    timings.held_file_wait = std::chrono::milliseconds(60);
    timings.held_file_first_pause = std::chrono::milliseconds(1);
    return apply_update(reporter, manifest_, payload_, app_.root(), backup_, timings);
  }

  fs::path root(std::string_view rel) const { return join_relative(app_.root(), to_relative_path(rel)); }
  std::string log() const { return app_.state().log_messages(); }

  AppFixture app_;
  testing::TempDir work_;
  fs::path payload_ = work_ / "extract" / "payload";
  fs::path backup_ = work_ / "backup";
  std::vector<PackageFile> files_;
  std::vector<std::string> preserve_;
  std::vector<std::string> delete_;
  UpdateManifest manifest_;
};

class ApplyUpdateTest : public ::testing::Test, public Scene {};

TEST_F(ApplyUpdateTest, InstallsEveryListedFileAndLeavesOthersAlone) {
  files_.push_back({"data/conf", "a file where a folder was"});
  files_.push_back({"docs/深/说明.txt", "new folder, new file"});
  files_.push_back({"empty.bin", ""});
  make_package();
  write_text(root("data/conf/old.json"), "a folder stands where the file belongs");
  write_text(root("user-notes.txt"), "not listed, not deleted");
  const Status status = apply();
  ASSERT_TRUE(status) << status.error().message;
  for (const PackageFile& file : files_) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(read_text(root(file.path)), file.content);
    // Renamed into place: nothing of it is left in the staging folder.
    EXPECT_FALSE(path_exists(join_relative(payload_, to_relative_path(file.path))));
  }
  // What stood in the way was moved aside into the backup, whole.
  EXPECT_EQ(read_text(backup_ / "data" / "conf" / "old.json"), "a folder stands where the file belongs");
  EXPECT_EQ(read_text(backup_ / "app" / "entry.exe"), "entry");
  EXPECT_EQ(read_text(root("user-notes.txt")), "not listed, not deleted");
  EXPECT_EQ(log(), "<missing>");
}

// A release that turns a file into a folder: the old file stands where the new file's folder
// belongs. It is moved aside into the backup like a replaced file, and a rollback brings it back
// in place of the new folder.
TEST_F(ApplyUpdateTest, AFileWhereANewFolderBelongsIsMovedAsideAndComesBack) {
  files_.push_back({"tools/run/run.sh", "#!/bin/sh\n"});
  make_package();
  write_text(root("tools/run"), "the old tool, a file");
  const testing::FileTree before = testing::snapshot_tree(app_.root());
  ASSERT_TRUE(take_backup(app_.root(), backup_, BackupScope::of(manifest_)));
  EXPECT_FALSE(path_exists(backup_ / "tools" / "run")) << "no second name: the apply moves it";
  const Status status = apply();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(read_text(root("tools/run/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(read_text(backup_ / "tools" / "run"), "the old tool, a file");
  const Status rolled_back = rollback_app_files(app_.root(), backup_);
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  testing::FileTree after = testing::snapshot_tree(app_.root());
  EXPECT_EQ(after, before);
}

TEST_F(ApplyUpdateTest, PreservedFilesThatExistAreKeptAndNotVerified) {
  files_.push_back({"user.cfg", "package defaults"});
  files_.push_back({"data/a.json", "package a"});
  files_.push_back({"data/sub/b.json", "package b"});
  files_.push_back({"database.db", "package database"});
  files_.push_back({"fresh.cfg", "package fresh"});
  preserve_ = {"user.cfg", "DATA", "fresh.cfg"};
  // The payload's fresh.cfg differs from the manifest: a preserved file installed from the
  // package is not verified, because it exists by then.
  make_package({{"fresh.cfg", "other bytes than listed"}});
  write_text(root("user.cfg"), "the user's settings");
  write_text(root("data/a.json"), "user a");
  write_text(root("data/sub/b.json"), "user b");
  write_text(root("database.db"), "old database");
  const Status status = apply();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(read_text(root("user.cfg")), "the user's settings");
  EXPECT_EQ(read_text(root("data/a.json")), "user a");
  EXPECT_EQ(read_text(root("data/sub/b.json")), "user b");
  EXPECT_EQ(read_text(root("database.db")), "package database");
  EXPECT_EQ(read_text(root("fresh.cfg")), "other bytes than listed");
  EXPECT_EQ(log(), "[preserve] user.cfg\n[preserve] data/a.json\n[preserve] data/sub/b.json\n");
}

TEST(IsPreservedTest, AnEntryNamesOneFileOrAWholeFolder) {
  struct Case {
    std::string key;
    std::vector<std::string> preserve;
    bool preserved;
  };
  const std::vector<Case> cases = {
      {"data/a.json", {"data"}, true},
      {"data/sub/b.json", {"data"}, true},
      {"data", {"data"}, true},
      {"database.db", {"data"}, false},
      {"dat", {"data"}, false},
      {"app/data/a.json", {"data"}, false},
      {"data/a.json", {"DATA\\"}, true},
      {"data/a.json", {"./Data/A.JSON"}, true},
      {"data/sub/b.json", {"other", "data\\sub"}, true},
      {"data/sub2/b.json", {"data/sub"}, false},
      {"user.cfg", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_preserved(c.key, c.preserve), c.preserved);
  }
}

// Whatever manifest arrives, preserved data is never removed, nor given a second copy in
// another letter case: a removal fails before the first file changes, so the rollback has
// nothing to lose, and preserved data spelt otherwise than in the package is found and kept.
TEST(ApplyUpdatePreservedDataTest, NothingChangesWhereItWouldBeLostOrTwinned) {
  struct Case {
    std::string name;
    std::vector<PackageFile> user_files;  // in the app root before the update
    std::vector<PackageFile> package_files;
    std::vector<std::string> preserve;
    std::vector<std::string> deleted;
    bool twin;  // spelt otherwise in the app root: kept, and no second spelling appears
    std::function<std::string(const Scene&)> message;
  };
  const std::vector<Case> cases = {
      {"folder replaced by a file", {{"cfg/user.ini", "mine"}}, {{"cfg", "a file"}}, {"cfg/user.ini"}, {}, false,
       [](const Scene& t) {
         return "cannot replace the folder " + path_to_text(t.root("cfg")) + " with a file: it holds preserved paths";
       }},
      {"folder holding a preserved path deleted", {{"cfg/user.ini", "mine"}}, {}, {"cfg/user.ini"}, {"Cfg"}, false,
       [](const Scene& t) {
         // Named as the app root spells it where the file system tells spellings apart.
         const std::string spelt = testing::names_differ_by_case(t.app_.root()) ? "cfg" : "Cfg";
         return "cannot delete " + path_to_text(t.root(spelt)) + ": it overlaps a preserved path";
       }},
      {"path inside a preserved folder deleted", {{"cfg/user.ini", "mine"}}, {}, {"CFG"}, {"cfg/user.ini"}, false,
       [](const Scene& t) {
         return "cannot delete " + path_to_text(t.root("cfg/user.ini")) + ": it overlaps a preserved path";
       }},
      {"preserved folder spelt otherwise", {{"Data/settings.json", "mine"}}, {{"data/settings.json", "defaults"}},
       {"data"}, {}, true, nullptr},
      {"preserved file spelt otherwise", {{"data/Settings.json", "mine"}},
       {{"data/new.json", "new"}, {"data/settings.json", "defaults"}}, {"data"}, {}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    t.files_.insert(t.files_.end(), c.package_files.begin(), c.package_files.end());
    t.preserve_ = c.preserve;
    t.delete_ = c.deleted;
    t.make_package();
    for (const PackageFile& file : c.user_files) write_text(t.root(file.path), file.content);
    const testing::FileTree before = testing::snapshot_tree(t.app_.root());
    const Status status = t.apply();
    if (c.twin) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(read_text(t.root(c.user_files[0].path)), "mine");
      const testing::FileTree after = testing::snapshot_tree(t.app_.root());
      EXPECT_FALSE(after.contains("data/settings.json") && after.contains("Data/settings.json"));
      EXPECT_FALSE(after.contains("data/settings.json") && after.contains("data/Settings.json"));
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message(t));
    EXPECT_EQ(testing::snapshot_tree(t.app_.root()), before);
  }
}

TEST_F(ApplyUpdateTest, DeletesListedPathsWhetherOrNotTheyExist) {
  delete_ = {"old.dll", "plugins", "missing/thing.txt"};
  make_package();
  write_text(root("old.dll"), "old");
  write_text(root("plugins/a/b.dll"), "old plugin");
  write_text(root("kept.dll"), "kept");
  const Status status = apply();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(path_exists(root("old.dll")));
  EXPECT_FALSE(path_exists(root("plugins")));
  // Deleted means moved aside, for a rollback to bring back.
  EXPECT_EQ(read_text(backup_ / "old.dll"), "old");
  EXPECT_EQ(read_text(backup_ / "plugins" / "a" / "b.dll"), "old plugin");
  EXPECT_EQ(read_text(root("kept.dll")), "kept");
  EXPECT_EQ(log(), "[delete] old.dll\n[delete] plugins\n[delete] nothing to delete at missing/thing.txt\n");
}

TEST_F(ApplyUpdateTest, DigestsInCapitalLettersMatch) {
  make_package();
  for (ManifestFile& file : manifest_.files) {
    for (char& c : file.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const Status status = apply();
  EXPECT_TRUE(status) << status.error().message;
}

TEST_F(ApplyUpdateTest, VerificationFailures) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> change;
    std::string message;  // empty: the error of read_app_marker on the result
  };
  const std::vector<Case> cases = {
      {"other bytes of the same size",
       [](Scene& t) { t.make_package({{"app/entry.exe", "ENTRY 2.0.0"}}); },
       "installed file SHA-256 mismatch: app/entry.exe"},
      {"another size", [](Scene& t) { t.make_package({{"app/entry.exe", "entry"}}); },
       "installed file size mismatch: app/entry.exe"},
      {"entry missing",
       [](Scene& t) {
         t.make_package();
         t.manifest_.entry_exe = "app/other.exe";
       },
       "updated primary executable is missing"},
      {"launcher missing",
       [](Scene& t) {
         t.make_package();
         t.manifest_.launcher_exe = "app";
       },
       "updated primary executable is missing"},
      {"marker of another channel",
       [](Scene& t) {
         std::string marker = AppFixture::marker_json(VERSION);
         marker.replace(marker.find("stable"), 6, "beta");
         t.files_.back().content = marker;
         t.make_package();
       },
       "the installed app-product.json does not match the update package"},
      {"marker of another version",
       [](Scene& t) {
         t.files_.back().content = AppFixture::marker_json("1.9.0");
         t.make_package();
       },
       "the installed app-product.json does not match the update package"},
      {"marker missing",
       [](Scene& t) {
         t.files_.pop_back();
         t.delete_ = {"app-product.json"};
         t.make_package();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    c.change(t);
    const Status status = t.apply();
    ASSERT_FALSE(status);
    if (c.message.empty()) {
      const auto marker = read_app_marker(t.app_.root());
      ASSERT_FALSE(marker);
      EXPECT_EQ(status.error().message, marker.error().message);
    } else {
      EXPECT_EQ(status.error().message, c.message);
    }
  }
}

TEST_F(ApplyUpdateTest, AListedFileThatIsGoneAfterwardsIsMissing) {
  files_.push_back({"gone.txt", "deleted again"});
  delete_ = {"gone.txt"};
  make_package();
  const Status status = apply();
  ASSERT_FALSE(status);
  const auto why = file_status(root("gone.txt"));
  ASSERT_FALSE(why);
  EXPECT_EQ(status.error().message, "installed file is missing gone.txt: " + why.error().message);
}

// A file held by another program (a scanner, an indexer) is tried again for a while; other
// failures end the step at once. Either way the error names the operation and the path. The
// old file is moved aside before the new one is renamed in: when the second rename fails, the
// old file is whole in the backup.
TEST_F(ApplyUpdateTest, FileServiceFailures) {
  struct Case {
    std::string name;
    bool staged;   // the fault is on the staged file's rename rather than the target's
    ErrorKind kind;
    int failures;
    int expected_calls;  // of renames naming the path; 0: more than two (tried again)
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"target held twice, then let go", false, ErrorKind::SharingViolation, 2, 0, true},
      {"target held for longer than the wait", false, ErrorKind::SharingViolation, 1000, 0, false},
      {"target refused for another reason: not tried again", false, ErrorKind::Other, 1000, 1, false},
      {"staged file refused: the old file waits in the backup", true, ErrorKind::Other, 1000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    t.make_package();
    const fs::path target = t.root("app/entry.exe");
    const int code = error_code_of(c.kind);
    ScopedFileFault fault({.operation = FileOperation::Rename,
                           .failures = c.failures,
                           .error_code = code,
                           .path = c.staged ? t.payload_ / "app" / "entry.exe" : target});
    const Status status = t.apply();
    if (c.expected_calls == 0) {
      EXPECT_GT(fault.calls(), 2);
    } else {
      EXPECT_EQ(fault.calls(), c.expected_calls);
    }
    if (c.succeeds) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(read_text(target), "entry 2.0.0");
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "cannot replace " + path_to_text(target) + ": " + system_error_text(code));
    // The files before it are in place, the ones after it untouched.
    EXPECT_EQ(read_text(t.root("Brisvane Windows.exe")), "launcher 2.0.0");
    EXPECT_EQ(read_text(t.root("brisvane-updater.exe")), "agent");
    if (c.staged) {
      EXPECT_FALSE(path_exists(target));
      EXPECT_EQ(read_text(t.backup_ / "app" / "entry.exe"), "entry");
    } else {
      EXPECT_EQ(read_text(target), "entry");
    }
    // A wait for a held file leaves one line in the log.
    EXPECT_EQ(t.log().find("[retry] ") != std::string::npos, c.expected_calls != 1 && c.kind != ErrorKind::Other);
  }
}

// A delete path that another program holds is tried again too, and named when it stays held.
TEST_F(ApplyUpdateTest, AHeldDeletePathIsTriedAgainAndNamed) {
  const int code = error_code_of(ErrorKind::SharingViolation);
  for (const int failures : {3, 100000}) {
    SCOPED_TRACE(failures);
    Scene t;
    t.delete_ = {"plugins/old.dll"};
    t.make_package();
    const fs::path doomed = t.root("plugins/old.dll");
    write_text(doomed, "loaded by another program");
    // Deleting moves it aside into the backup: a rename.
    ScopedFileFault held({.operation = FileOperation::Rename, .failures = failures, .error_code = code, .path = doomed});
    const Status status = t.apply();
    if (failures == 3) {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_FALSE(path_exists(doomed));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, "cannot delete " + path_to_text(doomed) + ": " + system_error_text(code));
    }
  }
}

TEST_F(ApplyUpdateTest, ShowsTheProgressOfEachFile) {
  using Shown = std::tuple<int, std::string, std::string>;
  const std::string hint(PROGRESS_HINT);
  struct Case {
    std::vector<PackageFile> files;
    std::vector<Shown> shown;
  };
  const std::vector<Case> cases = {
      {{{"app-product.json", AppFixture::marker_json(VERSION)}},
       {{62, "正在复制和替换程序文件", hint}, {84, "正在替换程序文件", "正在替换程序文件（1/1）"}}},
      {{},  // the default payload and the marker
       {{62, "正在复制和替换程序文件", hint},
        {48, "正在替换程序文件", "正在替换程序文件（1/4）"},
        {60, "正在替换程序文件", "正在替换程序文件（2/4）"},
        {72, "正在替换程序文件", "正在替换程序文件（3/4）"},
        {84, "正在替换程序文件", "正在替换程序文件（4/4）"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.size());
    Scene t;
    if (!c.files.empty()) t.files_ = c.files;
    t.make_package();
    std::vector<Shown> shown;
    ScopedProgressObserver observer([&](std::uint8_t percent, std::string_view headline, std::string_view detail) {
      shown.emplace_back(percent, std::string(headline), std::string(detail));
    });
    // The outcome record is written once, for the stage, not for each file.
    std::vector<std::pair<std::string, std::uint32_t>> records;
    set_update_result_observer(
        [&](const UpdateResult& record) { records.emplace_back(record.status, record.progress); });
    const Status status = t.apply(ProgressWindow{1});
    set_update_result_observer(nullptr);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(records, (std::vector<std::pair<std::string, std::uint32_t>>{{"applying", 62}}));
  }
}

// The agent usually runs from the app root, and a running program cannot be deleted, but it can
// be renamed: it is moved aside into the backup like any other file. A rollback renames it
// back; after a confirmed update it moves on into the inbox, out of the user's sight, where a
// later run removes it once it no longer runs (as it does with those that earlier agents left
// beside the launcher).
TEST_F(ApplyUpdateTest, TheRunningAgentIsMovedAsideAndRemovedLater) {
  const std::string aside_name = "brisvane-updater.exe.brisvane-old-" + std::to_string(current_pid());
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "rolled back");
    Scene t;
    t.make_package();
    const fs::path agent = t.root("brisvane-updater.exe");
    write_text(t.root("brisvane-updater.exe.brisvane-old-1"), "left by an earlier run");
    // A copy of a read-only program is read-only too (Windows refuses to delete it as it is).
    fs::permissions(t.root("brisvane-updater.exe.brisvane-old-1"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    write_text(t.root("notes.txt.brisvane-old-1"), "not a listed file");
    ASSERT_TRUE(take_backup(t.app_.root(), t.backup_, BackupScope::of(t.manifest_)));
    ScopedRunningImage running(agent);
    ScopedFileFault no_delete({.operation = FileOperation::Delete, .failures = 1000, .path = agent});
    const Status status = t.apply();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(read_text(agent), "agent 2.0.0");
    EXPECT_EQ(read_text(t.backup_ / "brisvane-updater.exe"), "agent");
    if (!confirmed) {
      AgentTimings timings;
      timings.held_file_wait = std::chrono::milliseconds(60);
      const Status rolled_back = rollback_app_files(t.app_.root(), t.backup_, timings);
      ASSERT_TRUE(rolled_back) << rolled_back.error().message;
      EXPECT_EQ(read_text(agent), "agent");
      EXPECT_EQ(read_text(t.root("brisvane-updater.exe.brisvane-old-1")), "left by an earlier run");
      continue;
    }
    write_text(t.app_.inbox() / "brisvane-updater.exe.brisvane-old-2", "left in the inbox by an earlier run");
    release_running_image(t.backup_, t.app_.root(), t.app_.inbox(), t.manifest_);
    const fs::path aside = t.app_.inbox() / aside_name;
    EXPECT_EQ(read_text(aside), "agent");
    EXPECT_FALSE(path_exists(t.root(aside_name)));
    {
      // A running moved-aside image stays while the system refuses to delete it, as Windows does.
      ScopedFileFault running_not_deletable({.operation = FileOperation::Delete, .failures = 1000, .path = aside});
      remove_moved_aside_images(t.app_.root(), t.manifest_);
      EXPECT_EQ(read_text(aside), "agent");
      EXPECT_FALSE(path_exists(t.root("brisvane-updater.exe.brisvane-old-1")));
      EXPECT_FALSE(path_exists(t.app_.inbox() / "brisvane-updater.exe.brisvane-old-2"));
    }
    remove_moved_aside_images(t.app_.root(), t.manifest_);
    EXPECT_FALSE(path_exists(aside));
    EXPECT_EQ(read_text(t.root("notes.txt.brisvane-old-1")), "not a listed file");
  }
}

}  // namespace
}  // namespace brisvane
