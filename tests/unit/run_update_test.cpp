// A whole update run in-process: the sample app as the installed and the new version, real
// child processes, short timings. Every exit of the transaction with its records in order.
#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <string>
#include <vector>

#include "base/path_ops.h"
#include "base/relative_path.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "process_test_children.h"
#include "records/json_records.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "run/agent_main.h"
#include "run/run_options.h"
#include "support/deadline.h"
#include "support/package_builder.h"
#include "support/special_file.h"
#include "support/test_support.h"
#include "support/update_run.h"
#include "transaction/checkpoint.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

using testing::AGENT;
using testing::LAUNCHER;
using testing::marker_json;
using testing::PackageFile;
using testing::PackageSpec;
using testing::read_text;
using testing::Record;
using testing::ScopedStateRoot;
using testing::short_options;
using testing::TempDir;
using testing::UpdateRun;
using testing::write_text;

const std::vector<std::string> kSuccessfulStatuses = {
    "preparing 正在检查更新包", "preparing 正在关闭旧版本", "preparing 正在检查更新包",
    "backing-up 正在备份当前版本", "applying 正在复制和替换程序文件",
    "starting 正在启动新版本并等待确认", "success 更新成功"};

TEST(RunUpdateTest, InstallsConfirmsAndCleansUp) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  write_text(with_suffix(run.package_path(), ".sha256"),
             testing::sha256_of(read_text(run.package_path())) + " *brisvane-windows-2.0.0.zip\n");
  // An older package of the same product is superseded.
  run.drop(run.package("healthy", "1.5.0"), run.inbox() / "old.zip");
  write_text(run.inbox() / "old.zip.sha256", "whatever");

  EXPECT_EQ(run.run(), 0);

  EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
  EXPECT_EQ(run.last_outcome(), "success the new version confirmed its start");
  EXPECT_EQ(run.records().back().progress, 100u);
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_EQ(read_text(run.app() / "readme.txt"), "readme 2.0.0");
  EXPECT_EQ(read_text(run.app() / "data/settings.json"), "{\"theme\": \"dark\"}");
  EXPECT_FALSE(path_exists(run.app() / "plugins/legacy.dll"));
  EXPECT_EQ(read_text(run.app() / "plugins/new.dll"), "new");
  EXPECT_FALSE(path_exists(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".sha256")));
  EXPECT_FALSE(path_exists(run.inbox() / "old.zip"));
  EXPECT_FALSE(path_exists(run.inbox() / "old.zip.sha256"));
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.lock"));
  EXPECT_FALSE(run.workspace_left());
  auto transactions = list_directory(run.state().result_path().parent_path() / "transactions");
  ASSERT_TRUE(transactions);
  EXPECT_TRUE(transactions->empty());
  const std::string installed = read_text(run.state().result_path().parent_path() / "installed-build.json");
  EXPECT_EQ(installed.substr(0, 44), "{\n  \"buildId\": 200,\n  \"createdAt\": null,\n  \"");
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[preserve] data/settings.json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[delete] plugins/legacy.dll\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[cleanup] removed superseded package " + path_to_text(run.inbox() / "old.zip")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[done] update completed and confirmed healthy\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[fatal]"), std::string::npos) << log;
  // The new version confirmed and runs on, its program, plugin library and data file in use,
  // as every real app does: the update succeeded around a running app, not an exited one.
  EXPECT_EQ(run.running_from_app(), std::optional<std::uint32_t>(1));
}

// Every failure after the backup restores the previous version, records "rolled-back" with
// the cause, quarantines the package and restarts the restored app.
TEST(RunUpdateTest, FailedAppliesAndStartsRollBack) {
  const std::string exited = "the new version exited before confirming its start (exit code ";
  const struct {
    std::string startup;
    bool foreign_marker;  // the new files carry a marker of another version
    std::string cause;
    std::string reason;  // the outcome an application reads, brisvane_reason_name's word
    std::string behavior = {};  // the new version's whole behaviour file, when not just `startup`
  } cases[] = {
      {"failed", false, "new app reported startup failure", "rolled-back-new-version-failed"},
      {"silent", false, "new app did not confirm startup within 1 seconds", "rolled-back-not-confirmed",
       R"({"startup": "silent", "stayAliveSeconds": 30})"},
      {"wrong-version", false, "new app did not confirm startup within 1 seconds", "rolled-back-not-confirmed"},
      {"healthy", true, "the installed app-product.json does not match the update package",
       "rolled-back-apply-failed"},
      // Noticed at once, long before the health wait's end.
      {"silent", false, exited + "0)", "rolled-back-new-version-exited"},
      {"exit", false, exited + "1)", "rolled-back-new-version-exited"},
      {"crash", false, exited + (testing::running_on_windows() ? "3221225477)" : "139)"),
       "rolled-back-new-version-exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    UpdateRun run;
    PackageSpec package_spec = run.package(c.startup);
    // The marker and the behaviour file (files 2 and 3), changed with their inventory entries.
    const auto replace = [&](std::size_t index, const std::string& content) {
      package_spec.files[index].content = content;
      package_spec.manifest.files[index] =
          ManifestFile{package_spec.files[index].path, content.size(), testing::sha256_of(content)};
    };
    if (c.foreign_marker) replace(2, marker_json("1.9.0"));
    if (!c.behavior.empty()) replace(3, c.behavior);
    run.drop(package_spec);
    EXPECT_EQ(run.run(), 0);

    // A failed apply never reaches the start.
    std::vector<std::string> expected(kSuccessfulStatuses.begin(), kSuccessfulStatuses.end() - (c.foreign_marker ? 2 : 1));
    expected.push_back("backing-up 更新未完成，正在恢复旧版本");
    expected.push_back("rolled-back 更新失败，已经恢复旧版本: " + c.cause);
    EXPECT_EQ(run.statuses(), expected);
    EXPECT_EQ(run.last_outcome(), c.reason + " " + c.cause);
    EXPECT_EQ(run.records().back().progress, 0u);
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_EQ(read_text(run.app() / "readme.txt"), "readme 1.0.0");
    EXPECT_EQ(read_text(run.app() / "plugins/legacy.dll"), "legacy");
    EXPECT_FALSE(path_exists(run.app() / "plugins/new.dll"));
    EXPECT_FALSE(path_exists(run.package_path()));
    EXPECT_TRUE(path_exists(with_suffix(run.package_path(), ".failed")));
    EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.lock"));
    EXPECT_FALSE(run.workspace_left());
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find("[rollback] update failed: " + c.cause + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[rollback] previous app files restored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fatal] " + c.cause + "\n"), std::string::npos) << log;
  }
}

// A launcher that starts the real program and exits at once: its exit is no failure while the
// program it started runs from the app root, and the program's confirmation completes the update.
TEST(RunUpdateTest, ALauncherThatExitsAfterStartingTheRealProgramSucceeds) {
  UpdateRun run;
  PackageSpec package_spec = run.package("healthy");
  const std::string launcher_behavior = R"({"startup": "launch", "program": "bin/real-app.exe"})";
  package_spec.files[3].content = launcher_behavior;
  const std::vector<PackageFile> sample = testing::sample_app_files("bin/real-app.exe");
  // The real program confirms only after the agent has seen the launcher gone.
  package_spec.files.push_back(sample[0]);
  package_spec.files.push_back({"bin/" + sample[1].path, sample[1].content});
  package_spec.files.push_back({"bin/sample-app-behavior.json", R"({"startup": "healthy", "reportDelayMs": 300})"});
  package_spec.manifest = testing::make_manifest("2.0.0", package_spec.files);
  package_spec.manifest.entry_exe = std::string(LAUNCHER);
  package_spec.manifest.build_id = 200;
  package_spec.executables.push_back("bin/real-app.exe");
  run.drop(package_spec);

  EXPECT_EQ(run.run(), 0);

  EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
  EXPECT_EQ(run.installed_version(), "2.0.0");
  // The launcher has gone; the real program runs on.
  EXPECT_EQ(run.running_from_app(), std::optional<std::uint32_t>(1));
}

// The names in `folder` that name `key`'s file where letter case does not count.
std::vector<std::string> names_with_key(const std::filesystem::path& folder, const std::string& key) {
  std::vector<std::string> names;
  auto entries = list_directory(folder);
  if (entries) {
    for (const DirEntry& entry : *entries) {
      if (path_key(path_to_text(entry.name)) == key) names.push_back(path_to_text(entry.name));
    }
  }
  return names;
}

// A package that ships a file where the user's preserved settings have their folder would
// replace that folder: it is refused before anything is stopped or changed.
TEST(RunUpdateTest, APackageReplacingAPreservedFolderIsRefusedAndTheDataKept) {
  UpdateRun run;
  write_text(run.app() / "cfg" / "user.ini", "the user's settings");
  PackageSpec package_spec = run.package("healthy");
  package_spec.files.push_back({"cfg", "a file named like the settings folder"});
  package_spec.manifest.files.push_back(
      ManifestFile{"cfg", package_spec.files.back().content.size(), testing::sha256_of(package_spec.files.back().content)});
  package_spec.manifest.preserve = {"data", "cfg/user.ini"};
  run.drop(package_spec);

  EXPECT_EQ(run.run(), 0);

  EXPECT_EQ(run.statuses(), std::vector<std::string>{"failed no usable update package was found: " +
                                                     path_to_text(run.package_path()) +
                                                     ": file path is an ancestor of a preserved path: cfg"});
  EXPECT_EQ(read_text(run.app() / "cfg" / "user.ini"), "the user's settings");
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_TRUE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_FALSE(run.workspace_left());
}

// Names in the app root match whatever their letter case, on every system: a preserved folder
// that the app root spells otherwise than the package is kept, never given a twin of default
// settings beside it; a delete rule and the launcher spelt otherwise find their files.
TEST(RunUpdateTest, NamesMatchWhateverTheirLetterCase) {
  UpdateRun run;
  // Made afresh: a rename that changes only the letter case is a no-op on some systems.
  ASSERT_TRUE(remove_path(run.app() / "data"));
  write_text(run.app() / "Data" / "settings.json", "{\"theme\": \"dark\"}");
  write_text(run.app() / "Notes" / "old.txt", "stale");
  testing::PackageSpec package_spec = run.package("healthy");
  package_spec.manifest.delete_paths = {"PLUGINS/Legacy.DLL", "notes"};
  package_spec.manifest.launcher_exe = "brisvane WINDOWS.exe";
  package_spec.manifest.entry_exe = "BRISVANE Windows.exe";
  run.drop(package_spec);

  EXPECT_EQ(run.run(), 0);

  ASSERT_FALSE(run.records().empty());
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_EQ(read_text(run.app() / "Data" / "settings.json"), "{\"theme\": \"dark\"}");
  EXPECT_EQ(names_with_key(run.app(), "data"), std::vector<std::string>{"Data"});
  EXPECT_FALSE(path_exists(run.app() / "plugins" / "legacy.dll"));
  EXPECT_FALSE(path_exists(run.app() / "Notes"));
  EXPECT_FALSE(run.workspace_left());
}

TEST(RunUpdateTest, ALauncherThatCannotStartRollsBack) {
  UpdateRun run;
  PackageSpec package_spec = run.package("healthy");
  // The new launcher is no program at all (on Windows the executable bit means nothing).
  package_spec.files[0].content = "not a program";
  package_spec.manifest.files[0] = ManifestFile{package_spec.files[0].path, package_spec.files[0].content.size(),
                                        testing::sha256_of(package_spec.files[0].content)};
  run.drop(package_spec);
  EXPECT_EQ(run.run(), 0);
  ASSERT_FALSE(run.records().empty());
  EXPECT_EQ(run.records().back().status, "rolled-back");
  EXPECT_EQ(run.records().back().message.rfind("更新失败，已经恢复旧版本: ", 0), 0u) << run.records().back().message;
  EXPECT_EQ(run.last_outcome(), "rolled-back-start-failed " +
                                    run.records().back().message.substr(std::string("更新失败，已经恢复旧版本: ").size()));
  EXPECT_EQ(run.installed_version(), "1.0.0");
}

TEST(RunUpdateTest, ExtractionFailureQuarantinesAndLeavesTheAppAlone) {
  UpdateRun run;
  PackageSpec package_spec = run.package("healthy");
  package_spec.manifest.files[4].sha256 = std::string(64, 'a');  // readme.txt
  run.drop(package_spec);
  EXPECT_EQ(run.run(), 0);
  std::vector<std::string> expected(kSuccessfulStatuses.begin(), kSuccessfulStatuses.begin() + 3);
  expected.push_back("failed 更新包检查失败: payload SHA-256 mismatch: readme.txt");
  EXPECT_EQ(run.statuses(), expected);
  EXPECT_EQ(run.last_outcome(), "package-refused payload SHA-256 mismatch: readme.txt");
  EXPECT_TRUE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_EQ(read_text(run.app() / "readme.txt"), "readme 1.0.0");
  EXPECT_FALSE(run.workspace_left());
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.lock"));
}

// A volume too full for the update ends the run before anything is stopped or written; the
// package is fine and stays for the next run.
TEST(RunUpdateTest, AVolumeTooFullEndsTheRunBeforeAnythingChanges) {
  UpdateRun run;
  const PackageSpec package_spec = run.package("healthy");
  run.drop(package_spec);
  std::uint64_t inventory = 0;
  for (const ManifestFile& file : package_spec.manifest.files) inventory += file.size;
  // The app root's volume is made small: it must hold the staged package, which is renamed into
  // place; the backup takes no room.
  const std::uint64_t needed = inventory + 16 * 1024 * 1024;
  ScopedFreeSpace full(run.app().parent_path(), 4096);

  EXPECT_EQ(run.run(), 0);

  auto volume = volume_space(run.app());
  ASSERT_TRUE(volume) << volume.error().message;
  const std::string message = "not enough free disk space on " + volume->display_name + ": " +
                              std::to_string(needed) + " bytes needed, 4096 bytes free";
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{"preparing 正在检查更新包",
                                                      "failed 磁盘空间不足，尚未修改程序文件: " + message}));
  EXPECT_EQ(run.last_outcome(), "disk-full " + message);
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_FALSE(run.workspace_left());
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.journal"));
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.lock"));
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[fatal] " + message + "\n"), std::string::npos) << log;
}

// The free-space check needs the space of the app root's volume, not its description: a volume
// the system cannot describe (a drive mapped without volume information) is updated, and one
// it cannot measure ends the run as one whose workspace could not be made ready, not as a full
// disk. Either way the package is fine: it stays for the next run.
TEST(RunUpdateTest, AVolumeThatCannotBeMeasuredIsNotAFullDisk) {
  struct Case {
    const char* name;
    FileOperation failing;
  };
  for (const Case& c : {Case{"volume not described", FileOperation::DescribeVolume},
                        Case{"space not measured", FileOperation::MeasureSpace}}) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.drop(run.package("healthy"));
    auto volume = volume_space(run.app());
    ASSERT_TRUE(volume) << volume.error().message;
    const int error = 1;
    ScopedFileFault failing({.operation = c.failing, .failures = 1000, .error_code = error, .path = run.app(),
                             .below = true});

    EXPECT_EQ(run.run(), 0);

    if (c.failing == FileOperation::DescribeVolume) {
      EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
      EXPECT_EQ(run.installed_version(), "2.0.0");
      continue;
    }
    const std::string message =
        "cannot measure the free space of " + volume->display_name + ": " + system_error_text(error);
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{"preparing 正在检查更新包",
                                                        "failed 无法准备更新工作目录，尚未修改程序文件: " + message}));
    EXPECT_TRUE(path_exists(run.package_path()));
    EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_FALSE(run.workspace_left());
    EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.journal"));
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find("[fatal] " + message + "\n"), std::string::npos) << log;
  }
}

// A folder of the app root that the agent may not write (another user's) ends the run before
// anything is stopped or written, naming the folder; the package is fine and stays. The
// refusal is the file service's own, injected here (the run-level check is the same call that
// meets a foreign folder, tested against real refusals in writable_folders_test).
TEST(RunUpdateTest, AFolderTheAgentCannotWriteEndsTheRunBeforeAnythingChanges) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  const int denied = testing::running_on_windows() ? 5 : 13;
  ScopedFileFault closed({.operation = FileOperation::Create, .failures = 1000, .error_code = denied,
                          .path = run.app() / "plugins", .below = true});

  EXPECT_EQ(run.run(), 0);

  const std::string message = "cannot write into the folder " + path_to_text(run.app() / "plugins") + ": " +
                              system_error_text(denied);
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{"preparing 正在检查更新包",
                                                      "failed 无法写入程序文件夹，尚未修改程序文件: " + message}));
  EXPECT_EQ(run.last_outcome(), "folder-not-writable " + message);
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_EQ(read_text(run.app() / "plugins/legacy.dll"), "legacy");
  EXPECT_FALSE(run.workspace_left());
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.journal"));
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[fatal] " + message + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[sweep]"), std::string::npos) << log;
}

// The temporary folder holds nothing of an update: on a 2 MiB tmpfs (Linux, as root), it does
// not stop one.
TEST(RunUpdateTest, ATemporaryFolderOnASmallVolumeDoesNotMatter) {
  if (testing::running_on_windows()) GTEST_SKIP() << "tmpfs is a Linux file system";
  UpdateRun run;
  run.drop(run.package("healthy"));
  TempDir mounts;
  testing::SmallTmpfs tmpfs(mounts / "tmp");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  testing::ScopedEnv tmpdir("TMPDIR", path_to_text(mounts / "tmp"));

  EXPECT_EQ(run.run(), 0);

  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
  auto left = list_directory(mounts / "tmp");
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_TRUE(left->empty());
}

// A volume that fills up after the check (another program writing) is a fault of the machine,
// not of the package: the package stays for the next try, whether the extraction or the
// installation ran out of space.
TEST(RunUpdateTest, RunningOutOfSpaceLaterKeepsThePackage) {
  const std::string no_space = system_error_text(error_code_of(ErrorKind::NoSpace));
  struct Case {
    std::string name;
    bool during_install;
  };
  for (const Case& c : {Case{"extraction", false}, Case{"installation", true}}) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.drop(run.package("healthy"));
    const std::filesystem::path new_readme = run.app() / "readme.txt";
    const FileFault fault =
        c.during_install
            ? FileFault{.operation = FileOperation::Rename, .failures = 1000,
                        .error_code = error_code_of(ErrorKind::NoSpace), .path = new_readme}
            : FileFault{.operation = FileOperation::Write, .failures = 1000,
                        .error_code = error_code_of(ErrorKind::NoSpace),
                        .path = workspaces_folder_in(run.inbox()), .below = true};
    ScopedFileFault full(fault);

    EXPECT_EQ(run.run(), 0);

    ASSERT_FALSE(run.records().empty());
    const Record& last = run.records().back();
    if (c.during_install) {
      EXPECT_EQ(last.status, "rolled-back");
      EXPECT_EQ(last.message, "更新失败，已经恢复旧版本: cannot replace " + path_to_text(new_readme) + ": " + no_space);
      EXPECT_EQ(run.last_outcome(), "disk-full cannot replace " + path_to_text(new_readme) + ": " + no_space);
      const std::string log = run.state().log_messages();
      EXPECT_NE(log.find("[rollback] the package is kept for the next try: " + path_to_text(run.package_path())),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(last.status, "failed");
      EXPECT_EQ(last.message.rfind("磁盘空间不足，尚未修改程序文件: ", 0), 0u) << last.message;
      EXPECT_NE(last.message.find(no_space), std::string::npos) << last.message;
      EXPECT_EQ(run.last_outcome(), "disk-full " + last.message.substr(last.message.find(": ") + 2));
    }
    EXPECT_TRUE(path_exists(run.package_path()));
    EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.journal"));
    EXPECT_FALSE(run.workspace_left());
  }
}

// A file of the app root that another program holds while the update replaces it (past the
// retries) undoes the update, and the outcome says so, apart from other failed applies.
TEST(RunUpdateTest, AFileHeldWhileItIsReplacedRollsBackAsHeld) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  const std::filesystem::path readme = run.app() / "readme.txt";
  const int held = error_code_of(ErrorKind::SharingViolation);
  ScopedFileFault fault(FileFault{.operation = FileOperation::Rename, .failures = 1000, .error_code = held,
                                  .path = readme});
  EXPECT_EQ(run.run(), 0);
  const std::string cause = "cannot replace " + path_to_text(readme) + ": " + system_error_text(held);
  EXPECT_EQ(run.statuses().back(), "rolled-back 更新失败，已经恢复旧版本: " + cause);
  EXPECT_EQ(run.last_outcome(), "file-held " + cause);
  EXPECT_EQ(run.installed_version(), "1.0.0");
}

// A helper that the failed version started on its own, running from the app root, is stopped
// before the restore: it would run on from files that the restore removes.
TEST(RunUpdateTest, AHelperOfTheFailedVersionIsStoppedBeforeTheRestore) {
  UpdateRun run;
  run.drop(run.package("failed"));
  const std::filesystem::path helper_program =
      run.app() / "plugins" / ("helper" + path_to_text(testing::test_child_program().extension()));
  std::optional<testing::TestChild> helper;
  set_checkpoint_observer([&](std::string_view name) {
    if (name != "files applied") return;
    ASSERT_TRUE(copy_file_to(testing::test_child_program(), helper_program));
    helper.emplace(testing::sleeper_args(), helper_program);
  });
  EXPECT_EQ(run.run(), 0);
  set_checkpoint_observer(nullptr);

  EXPECT_EQ(run.statuses().back(), "rolled-back 更新失败，已经恢复旧版本: new app reported startup failure");
  ASSERT_TRUE(helper.has_value());
  EXPECT_TRUE(testing::wait_until_gone(helper->pid(), 5000));
  EXPECT_FALSE(path_exists(helper_program));
  EXPECT_EQ(run.installed_version(), "1.0.0");
}

// A folder the app keeps read-only is written into by the update and read-only again after
// it, whether the new version stays or the old one comes back.
TEST(RunUpdateTest, AReadOnlyFolderStaysReadOnly) {
  if (testing::running_on_windows()) GTEST_SKIP() << "POSIX permission bits";
  for (const std::string startup : {"healthy", "failed"}) {
    SCOPED_TRACE(startup);
    UpdateRun run;
    run.drop(run.package(startup));
    // The package adds plugins/new.dll and deletes plugins/legacy.dll.
    ASSERT_TRUE(set_permissions(run.app() / "plugins", 0555));
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.installed_version(), startup == "healthy" ? "2.0.0" : "1.0.0");
    EXPECT_EQ(path_exists(run.app() / "plugins" / "legacy.dll"), startup != "healthy");
    EXPECT_EQ(permission_bits(run.app() / "plugins").value(), 0555u);
    ASSERT_TRUE(set_permissions(run.app() / "plugins", 0755));
  }
}

TEST(RunUpdateTest, BackupFailureKeepsThePackage) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  std::error_code error;
  std::filesystem::create_symlink(run.app() / "readme.txt", run.app() / "link.txt", error);
  if (error) GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
  EXPECT_EQ(run.run(), 0);
  ASSERT_FALSE(run.records().empty());
  EXPECT_EQ(run.statuses().back(), "failed 备份当前版本失败，尚未修改程序文件: symbolic links are not supported: " +
                                       path_to_text(run.app() / "link.txt"));
  EXPECT_EQ(run.last_outcome(), "backup-failed symbolic links are not supported: " + path_to_text(run.app() / "link.txt"));
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_FALSE(run.workspace_left());
}

// Apps keep FIFOs and sockets in their folders. The backup leaves them out, so the update
// neither waits on one with the app already stopped nor fails on it, and a rollback leaves
// them where they are.
TEST(RunUpdateTest, SpecialFilesInTheAppRootNeverStopTheUpdate) {
  if (!testing::special_files_supported()) GTEST_SKIP() << "this system keeps no FIFOs or sockets in folders";
  for (const std::string startup : {"healthy", "failed"})
  for (testing::SpecialKind kind : {testing::SpecialKind::Fifo, testing::SpecialKind::Socket}) {
    SCOPED_TRACE(startup + ", " + std::string(testing::special_kind_name(kind)));
    UpdateRun run;
    run.drop(run.package(startup));
    const std::filesystem::path special = run.app() / "data" / "instance.pipe";
    ASSERT_TRUE(testing::make_special_file(special, kind));
    int exit_code = -1;
    EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(30), [&] { exit_code = run.run(); },
                                         [&] { testing::release_fifo(special); }));
    EXPECT_EQ(exit_code, 0);
    if (startup == "healthy") {
      EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
      EXPECT_EQ(run.installed_version(), "2.0.0");
    } else {
      EXPECT_EQ(run.statuses().back(), "rolled-back 更新失败，已经恢复旧版本: new app reported startup failure");
      EXPECT_EQ(run.installed_version(), "1.0.0");
    }
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find("[backup] skipped special file " + path_to_text(special) + "\n"), std::string::npos) << log;
    Result<FileStatus> left = file_status(special, /*follow_links=*/false);
    EXPECT_TRUE(left && left->is_special);
  }
}

TEST(RunUpdateTest, LiveLockSkipsWithoutTouchingAnything) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  // Another agent, alive and holding the lock.
  testing::LockHolder other_agent(run.inbox(), run.inbox().parent_path().parent_path() / "holder-ready");
  const std::string record = read_text(run.inbox() / ".update-agent.lock");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses(), std::vector<std::string>{"preparing 正在检查更新包"});
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_EQ(read_text(run.inbox() / ".update-agent.lock"), record);
  // The run that stepped aside leaves no workspace behind.
  EXPECT_FALSE(run.workspace_left());
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[lock] update already in progress: " + path_to_text(run.inbox() / ".update-agent.lock")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[skip] another update agent already owns this update\n"), std::string::npos) << log;
}

// The lock cannot be created (an inbox the user may not write to): the run fails before it
// has stopped anything, writes no record of its own, keeps its workspace and restarts the app.
TEST(RunUpdateTest, ALockThatCannotBeCreatedFailsBeforeAnythingIsTouched) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  ScopedFileFault no_lock(FileFault{.operation = FileOperation::Create, .failures = 1000, .error_code = 13,
                                    .path = run.inbox() / ".update-agent.lock"});
  EXPECT_EQ(run.run(), 0);
  // The last record tells the application that the update ended, and that nothing changed.
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{
                                "preparing 正在检查更新包",
                                "failed 无法获取更新锁，尚未修改程序文件: cannot create update lock: " + system_error_text(13)}));
  EXPECT_EQ(run.last_outcome(), "lock-failed cannot create update lock: " + system_error_text(13));
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_FALSE(run.workspace_left());
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[fatal] cannot create update lock: " + system_error_text(13) + "\n"), std::string::npos) << log;
  // The app is started again although it was never stopped.
  const std::filesystem::path noted = run.state().log_path().parent_path().parent_path() / "sample-app.log";
  ASSERT_TRUE(testing::wait_for_file(noted));
  EXPECT_NE(read_text(noted).find("started with --skip-update-once"), std::string::npos) << read_text(noted);
  (void)remove_path(workspaces_folder_in(run.inbox()) / run.records().front().transaction_id);
}

// A second agent that arrives while the first is in its final pause finds the package gone:
// the first one's success record, and the app it started, are the outcome.
TEST(RunUpdateTest, NoPackageUnderALiveLockIsSkippedWithoutARecord) {
  UpdateRun run;
  testing::LockHolder other_agent(run.inbox(), run.inbox().parent_path().parent_path() / "holder-ready");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(run.records().empty());
  EXPECT_FALSE(path_exists(run.state().result_path()));
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[skip] another update agent already owns this update\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[fatal]"), std::string::npos) << log;
}

// Once the new version has confirmed its start, nothing that fails later turns the update into
// a rollback, and no journal is left that would lead a later agent to undo it.
TEST(RunUpdateTest, AFailureAfterTheConfirmationNeverUndoesTheUpdate) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  // The journal says "preparing", then "applying"; the third write, "finished", fails.
  ScopedFileFault no_final_journal(FileFault{.operation = FileOperation::Rename, .first_call = 3, .failures = 1000,
                                             .error_code = 5, .path = run.inbox() / ".update-agent.journal"});
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.journal"));
  EXPECT_FALSE(run.workspace_left());
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[journal] cannot mark the confirmed update as final: "), std::string::npos) << log;
  EXPECT_EQ(log.find("[rollback]"), std::string::npos) << log;
}

// What stands at the workspaces folder's name in the inbox and is not this user's own folder
// (anyone who may write the inbox can put it there) is moved out of the way, untouched, and the
// update goes on.
TEST(RunUpdateTest, WhatStandsInPlaceOfTheWorkspacesFolderIsMovedAside) {
  const struct {
    const char* name;
    // Puts what stands in the way at `folder` (the workspaces folder in the temporary folder
    // `temp`); false where it cannot be made here.
    std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> setup;
    std::string reason;  // {folder} stands for the workspaces folder
  } cases[] = {
      {"a file in place of the workspaces folder",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         write_text(folder, "a file, not a folder");
         return true;
       },
       "{folder} is not a folder"},
      {"a link in place of the workspaces folder",
       [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere) {
         return testing::make_folder_link(elsewhere, folder);
       },
       "the folder {folder} is a link"},
      {"another user's folder of this user's name",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         return create_folders(folder).has_value() && testing::give_to_another_user(folder);
       },
       "the folder {folder} belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.drop(run.package("healthy"));
    TempDir temp;
    const std::filesystem::path folder = workspaces_folder_in(run.inbox());
    const std::filesystem::path elsewhere = temp / "elsewhere";
    ASSERT_TRUE(create_folders(elsewhere));
    if (!c.setup(folder, elsewhere)) continue;
    EXPECT_EQ(run.run(), 0);
    std::string reason = c.reason;
    reason.replace(reason.find("{folder}"), 8, path_to_text(folder));
    EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
    EXPECT_EQ(run.installed_version(), "2.0.0");
    const std::string log = run.state().log_messages();
    const std::filesystem::path aside =
        run.inbox() / (path_to_text(folder.filename()) + ".refused-" + std::to_string(current_pid()));
    EXPECT_NE(log.find("[work] " + reason + "; it is moved aside to " + path_to_text(aside) + "\n"), std::string::npos)
        << log;
    EXPECT_TRUE(file_status(aside, /*follow_links=*/false).has_value());
    EXPECT_TRUE(list_directory(elsewhere)->empty());
  }
}

// A temporary folder inside the app root, as portable launchers set it: the workspace goes to
// the state folder instead, and the backup holds the app root once, not itself over and over.
// Only when the state folder lies inside the app root too is there no place for it.
TEST(RunUpdateTest, TheWorkspaceNeverLiesInsideTheAppRoot) {
  {
    UpdateRun run;
    run.drop(run.package("failed"));  // the rollback restores what the backup holds
    write_text(run.app() / "tmp" / "cache.txt", "cache");
    testing::ScopedTempFolder temp_folder(run.app() / "tmp");
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.statuses().back(), "rolled-back 更新失败，已经恢复旧版本: new app reported startup failure");
    EXPECT_EQ(run.installed_version(), "1.0.0");
    // Nothing of the agent's own was made in, or restored to, the app root.
    auto in_tmp = list_directory(run.app() / "tmp");
    ASSERT_TRUE(in_tmp);
    ASSERT_EQ(in_tmp->size(), 1u);
    EXPECT_EQ(in_tmp->front().name, "cache.txt");
    EXPECT_FALSE(run.workspace_left());
  }
  {
    // The workspace lives in the inbox: where the temporary and state folders lie does not matter.
    UpdateRun run;
    run.drop(run.package("healthy"));
    testing::ScopedTempFolder temp_folder(run.app() / "tmp");
    testing::ScopedEnv state_root("BRISVANE_STATE_DIR", path_to_text(run.app() / "state"));
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.statuses().back(), "success 更新成功");
    EXPECT_EQ(run.installed_version(), "2.0.0");
  }
}

// Users who share one temporary folder each update with a folder of their own: another
// user's folders there, whatever their names, neither stop this user's update nor are used.
TEST(RunUpdateTest, OtherUsersFoldersInASharedTemporaryFolderAreLeftAlone) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  TempDir shared;
  for (const char* name : {"BrisvaneUpdate", "BrisvaneUpdate-65534", "BrisvaneUpdater", "BrisvaneUpdater-65534"}) {
    ASSERT_TRUE(create_folders(shared / name));
    if (!testing::give_to_another_user(shared / name)) GTEST_SKIP() << "no other user's folder can be made here";
  }
  testing::ScopedTempFolder temp_folder(shared.path());
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
  auto entries = list_directory(shared.path());
  ASSERT_TRUE(entries);
  for (const DirEntry& entry : *entries) {
    auto inside = list_directory(shared.path() / entry.name);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->empty()) << path_to_text(entry.name);
  }
  const std::filesystem::path own = workspaces_folder_in(run.inbox());
  EXPECT_TRUE(is_folder(own));
  EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_all);
}

// The app root given relative to the agent's working folder: the launch, the health file and
// the journal all work from the folder it names.
TEST(RunUpdateTest, ARelativeAppDirIsUpdated) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(run.app().parent_path());
  const int code = agent_main({"--app-dir", "app", "--launcher-exe", std::string(LAUNCHER)}, short_options());
  std::filesystem::current_path(previous);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
}

TEST(RunUpdateTest, AFailedRestoreKeepsTheBackupAndNamesBothErrors) {
  UpdateRun run;
  run.drop(run.package("failed"));
  // The new readme.txt goes in; putting the backup's copy back over it does not.
  // (Its renames: the old one aside, the new one in, then the old one back.)
  ScopedFileFault copy_back(FileFault{.operation = FileOperation::Rename, .first_call = 3, .failures = 1000,
                                      .error_code = 5, .path = run.app() / "readme.txt"});
  EXPECT_EQ(run.run(), 0);

  ASSERT_GE(run.records().size(), 2u);
  EXPECT_EQ(run.statuses()[run.records().size() - 2], "backing-up 更新未完成，正在恢复旧版本");
  const Record& last = run.records().back();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.message.rfind("更新失败且恢复旧版本失败: new app reported startup failure; rollback: ", 0), 0u)
      << last.message;
  EXPECT_EQ(run.last_outcome(), "restore-failed " + last.message.substr(last.message.find(": ") + 2));
  // The package may be what makes the app root whole again: it is not quarantined.
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
  // The file that could not be put back still holds its new bytes, never a part of the old.
  EXPECT_EQ(read_text(run.app() / "readme.txt"), "readme 2.0.0");
  // The backup is the only complete copy of 1.0.0 now: it stays, and the log says where.
  const std::string log = run.state().log_messages();
  const std::string kept = "[rollback] restore failed; the previous version is kept in ";
  const std::size_t at = log.find(kept);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string backup = log.substr(at + kept.size(), log.find('\n', at) - at - kept.size());
  EXPECT_EQ(read_text(path_from_text(backup) / "readme.txt"), "readme 1.0.0");
  EXPECT_EQ(log.find("[rollback] previous app files restored"), std::string::npos) << log;
  EXPECT_NE(log.find("[fatal] " + last.message + "\n"), std::string::npos) << log;
  (void)remove_path(path_from_text(backup).parent_path());
}

// A lock file that no process holds, left by an agent that was killed or planted by anyone who
// may write the inbox, holds up nothing, whatever record it holds.
TEST(RunUpdateTest, ALockFileNoOneHoldsIsTakenAndTheUpdateGoesOn) {
  const std::filesystem::path lock_file(".update-agent.lock");
  struct Case {
    const char* name;
    std::string record;  // empty: the file of a holder that was killed
  };
  const Case cases[] = {
      {"left by a killed agent", ""},
      {"planted with pid 1 and the current time", format_lock_record(1, wall_clock_seconds())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    run.drop(run.package("healthy"));
    const std::filesystem::path lock = run.inbox() / lock_file;
    if (c.record.empty()) {
      testing::LockHolder killed(run.inbox(), run.inbox().parent_path().parent_path() / "holder-ready");
      killed.kill();
      ASSERT_TRUE(path_exists(lock));
    } else {
      write_text(lock, c.record);
    }
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
    EXPECT_FALSE(path_exists(lock));
    EXPECT_EQ(run.state().log_messages().find("[lock]"), std::string::npos) << run.state().log_messages();
  }
}

TEST(RunUpdateTest, TheAppIsWaitedForAndStoppedWhenItDoesNotExit) {
  const struct {
    std::uint64_t app_lifetime_ms;
    bool stopped;
  } cases[] = {{200, false}, {600000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_lifetime_ms);
    UpdateRun run;
    run.drop(run.package("healthy"));
    testing::TestChild app(testing::sleeper_args(c.app_lifetime_ms));
    EXPECT_EQ(agent_main({"--app-dir", path_to_text(run.app()), "--wait-pid", std::to_string(app.pid())},
                         short_options()),
              0);
    EXPECT_TRUE(testing::wait_until_gone(app.pid(), 2000));
    EXPECT_EQ(run.statuses(), kSuccessfulStatuses);
    const std::string line = "[wait] pid " + std::to_string(app.pid()) + " still running; stopping its process tree\n";
    EXPECT_EQ(run.state().log_messages().find(line) != std::string::npos, c.stopped) << run.state().log_messages();
  }
}

// The real program, twice at once on one app root: one installs, the other steps aside.
TEST(RunUpdateTest, TwoAgentsAtOnceInstallOnce) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  ProcessSpec agent;
  agent.program = testing::built_program("src", "brisvane-updater");
  agent.args = {"--app-dir", path_to_text(run.app())};
  auto first = start_detached(agent);
  auto second = start_detached(agent);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(testing::wait_until_gone(*first, 60000));
  EXPECT_TRUE(testing::wait_until_gone(*second, 60000));
  const std::string log = run.state().log_messages();
  auto count = [&log](std::string_view line) {
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[done] update completed and confirmed healthy\n"), 1u) << log;
  EXPECT_EQ(count("[fatal]"), 0u) << log;
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.lock"));
}

// A package that asks for a newer agent is installed by the agent it carries: the program
// hands over to a build of itself with a higher revision.
TEST(RunUpdateTest, HandsOverToThePackagedAgent) {
  UpdateRun run;
  TempDir temp;
  PackageSpec package_spec = run.package("healthy");
  package_spec.files[1].content = read_text(testing::built_program("", "brisvane_test_updater_next"));
  package_spec.manifest = testing::make_manifest("2.0.0", package_spec.files);
  package_spec.manifest.entry_exe = std::string(LAUNCHER);
  package_spec.manifest.min_updater_version = 5;
  package_spec.executables.push_back(std::string(AGENT));
  run.drop(package_spec);

  ProcessSpec agent;
  agent.program = testing::built_program("src", "brisvane-updater");
  agent.args = {"--app-dir", path_to_text(run.app())};
  agent.extra_env = {{"TMPDIR", path_to_text(temp.path())}, {"TMP", path_to_text(temp.path())},
                     {"TEMP", path_to_text(temp.path())}};
  // Waited for by its pid, not through a pipe of its output, which the newer agent and the new
  // version inherit (and the new version runs on).
  auto handing_over = start_detached(agent);
  ASSERT_TRUE(handing_over) << handing_over.error().message;
  EXPECT_TRUE(testing::wait_until_gone(*handing_over, 60000));
  // The newer agent waits for this one to exit, then installs. It writes the record "success"
  // just before it logs so: both are waited for.
  const std::uint64_t deadline = monotonic_millis() + 60000;
  while ((read_text(run.state().result_path()).find("\"success\"") == std::string::npos ||
          run.state().log_messages().find("[done] update completed") == std::string::npos) &&
         monotonic_millis() < deadline) {
    sleep_millis(50);
  }
  EXPECT_EQ(run.installed_version(), "2.0.0");
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[done] update completed and confirmed healthy\n"), std::string::npos) << log;
  // The newer agent still pauses before it exits; its record names it ("{millis}-{pid}"), and
  // it must be gone before the test removes the folders it writes to.
  const std::string record = read_text(run.state().result_path());
  const std::string id_key = "\"transactionId\": \"";
  const std::size_t id_at = record.find(id_key);
  ASSERT_NE(id_at, std::string::npos) << record;
  const std::size_t pid_at = record.find('-', id_at + id_key.size()) + 1;
  EXPECT_TRUE(testing::wait_until_gone(static_cast<std::uint32_t>(std::stoul(record.substr(pid_at))), 60000));
  // The newer agent removed its copy once it ran; Windows keeps a running program's file,
  // which a later run removes.
  auto handed = list_directory(temp.path() / user_folder_name("BrisvaneUpdater"));
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->size(), testing::running_on_windows() ? 1u : 0u);
  if (!handed->empty()) {
    const std::string name = path_to_text(handed->front().name);
    EXPECT_TRUE(name.starts_with("update-agent-handoff-") && name.ends_with(".exe")) << name;
  }
}

TEST(RunUpdateTest, HandoffFailureQuarantinesAndRestarts) {
  UpdateRun run;
  PackageSpec package_spec = run.package("healthy");
  package_spec.manifest.min_updater_version = 5;
  package_spec.manifest.files[1].sha256 = std::string(64, 'b');  // the packaged agent
  package_spec.manifest.files[1].size = package_spec.files[1].content.size();
  run.drop(package_spec);
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{
                                "preparing 正在检查更新包", "handing-off 正在切换到更新包内的新更新程序",
                                "failed 无法切换到更新包内的新更新程序: packaged update agent SHA-256 mismatch"}));
  EXPECT_EQ(run.last_outcome(), "handoff-failed packaged update agent SHA-256 mismatch");
  EXPECT_TRUE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_FALSE(run.workspace_left());
  EXPECT_NE(run.state().log_messages().find("[fatal] packaged update agent SHA-256 mismatch\n"), std::string::npos);
}

// A handover folder that can be made nowhere (the temporary folder's is a link, and the state
// folder's a file) is the machine's fault: the package stays for the next run.
TEST(RunUpdateTest, AHandoverFolderThatCannotBeMadeKeepsThePackage) {
  UpdateRun run;
  PackageSpec package_spec = run.package("healthy");
  package_spec.manifest.min_updater_version = 5;
  run.drop(package_spec);
  const std::filesystem::path elsewhere = run.app().parent_path() / "elsewhere";
  ASSERT_TRUE(create_folders(elsewhere));
  if (!testing::make_folder_link(elsewhere, run.temp_folder() / user_folder_name("BrisvaneUpdater"))) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  const std::filesystem::path blocked = state_dir() / user_folder_name("BrisvaneUpdater");
  write_text(blocked, "not a folder");
  EXPECT_EQ(run.run(), 0);
  ASSERT_FALSE(run.statuses().empty());
  EXPECT_EQ(run.statuses().back(),
            "failed 无法切换到更新包内的新更新程序: " + path_to_text(blocked) + " is not a folder");
  EXPECT_TRUE(is_file(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_FALSE(run.workspace_left());
}

// As a user starts an update: the app starts the agent from the app root and exits, and the
// agent replaces every file, its own running program included, in a folder whose name holds
// spaces and Chinese characters.
TEST(RunUpdateTest, AnUpdateStartedByTheAppReplacesTheRunningAgent) {
  UpdateRun run("Brisvane 应用 App");
  const std::string agent = read_text(testing::built_program("src", "brisvane-updater"));
  write_text(run.app() / std::string(AGENT), agent);
  ASSERT_TRUE(set_permissions(run.app() / std::string(AGENT), 0755));
  PackageSpec package_spec = run.package("healthy");
  // The new agent: the same program with a few more bytes, so its arrival shows.
  package_spec.files[1].content = agent + "2.0.0";
  package_spec.manifest.files[1] = ManifestFile{std::string(AGENT), package_spec.files[1].content.size(),
                                                testing::sha256_of(package_spec.files[1].content)};
  package_spec.executables.push_back(std::string(AGENT));
  run.drop(package_spec);

  ProcessSpec app;
  app.program = run.app() / std::string(LAUNCHER);
  app.working_dir = run.app();
  // Started without a pipe for its output: the agent and the new version inherit the app's
  // output, and the new version runs on, so a pipe would stay open long after the update.
  auto started = start_detached(app);
  ASSERT_TRUE(started) << started.error().message;
  const std::filesystem::path noted = run.state().log_path().parent_path().parent_path() / "sample-app.log";
  const std::string marker = "started the update agent (pid ";
  const std::uint64_t deadline = monotonic_millis() + 30000;
  while (read_text(noted).find(marker) == std::string::npos && monotonic_millis() < deadline) sleep_millis(20);
  const std::string said = read_text(noted);
  const std::size_t at = said.find(marker);
  ASSERT_NE(at, std::string::npos) << said;
  const std::uint32_t agent_pid = static_cast<std::uint32_t>(std::stoul(said.substr(at + marker.size())));
  ASSERT_TRUE(testing::wait_until_gone(agent_pid, 120000));

  EXPECT_NE(read_text(run.state().result_path()).find("\"status\": \"success\""), std::string::npos)
      << run.state().log_messages();
  EXPECT_EQ(run.installed_version(), "2.0.0");
  // The old version exited; the new one runs on.
  EXPECT_EQ(run.running_from_app(), std::optional<std::uint32_t>(1));
  EXPECT_TRUE(read_text(run.app() / std::string(AGENT)) == package_spec.files[1].content);
  // Windows cannot delete a running program: the old agent stays aside in the inbox, out of the
  // user's sight, until a later update. Other systems let it go at once.
  const std::string aside = std::string(AGENT) + ".brisvane-old-" + std::to_string(agent_pid);
  const bool windows = testing::running_on_windows();
  EXPECT_EQ(path_exists(run.inbox() / aside), windows);
  EXPECT_FALSE(path_exists(run.app() / aside));
}

}  // namespace
}  // namespace brisvane
