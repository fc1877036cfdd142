// A whole update run in-process: the sample app as the installed and the new version, real
// child processes, short timings. Every exit of the transaction with its records in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/updater/agent_main.h"
#include "bin/updater/run_options.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "records/path_ops.h"
#include "records/update_result.h"
#include "support/package_builder.h"
#include "process_test_children.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::PackageFile;
using testing::PackageSpec;
using testing::read_text;
using testing::ScopedStateRoot;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view LAUNCHER = "Brisvane Windows.exe";
constexpr std::string_view AGENT = "brisvane-updater.exe";

std::string marker_json(const std::string& version) {
  return "{\n  \"formatVersion\": 1,\n  \"product\": \"brisvane-windows\",\n"
         "  \"channel\": \"stable\",\n  \"arch\": \"x64\",\n  \"version\": \"" + version +
         "\",\n  \"entryExe\": \"Brisvane Windows.exe\",\n"
         "  \"launcherExe\": \"Brisvane Windows.exe\",\n"
         "  \"updaterExe\": \"brisvane-updater.exe\"\n}\n";
}

// Timings short enough for tests; the health wait still leaves a started app time to report
// (the sample app reports within milliseconds).
RunOptions short_options() {
  RunOptions options;
  options.timings.health_timeout = std::chrono::milliseconds(1500);
  options.timings.health_poll = std::chrono::milliseconds(20);
  options.timings.rename_retry = std::chrono::milliseconds(1);
  options.timings.exit_wait = std::chrono::milliseconds(600);
  options.timings.process_poll = std::chrono::milliseconds(20);
  options.timings.exit_settle = std::chrono::milliseconds(1);
  options.timings.kill_wait = std::chrono::milliseconds(600);
  options.timings.reported_app_wait = std::chrono::milliseconds(600);
  options.timings.sweep_pause = std::chrono::milliseconds(1);
  options.timings.final_pause = std::chrono::milliseconds(1);
  return options;
}

struct Record {
  std::string status;
  std::string message;
  std::uint32_t progress;
};

// An installed app at 1.0.0 (the sample app as launcher), its inbox and state root, and the
// records of one run as they were written.
class UpdateRun {
 public:
  UpdateRun() : app_(temp_ / "app"), state_(temp_ / "state") {
    sample_ = read_text(testing::built_program("sample_app", "brisvane-sample-app"));
    install("1.0.0", {{"readme.txt", "readme 1.0.0"}, {"data/settings.json", "{\"theme\": \"dark\"}"},
                      {"plugins/legacy.dll", "legacy"}});
    set_update_result_observer([this](const UpdateResult& result) {
      records_.push_back({result.status, result.message, result.progress});
    });
  }
  ~UpdateRun() { set_update_result_observer(nullptr); }

  const std::filesystem::path& app() const { return app_; }
  std::filesystem::path inbox() const { return app_ / "updata"; }
  std::filesystem::path package_path() const { return inbox() / "brisvane-windows-2.0.0.zip"; }
  const ScopedStateRoot& state() const { return state_; }
  const std::vector<Record>& records() const { return records_; }

  // Lays out version `version` in the app root with `extra` files.
  void install(const std::string& version, const std::vector<PackageFile>& extra) {
    for (const PackageFile& file : files_of(version, "healthy", extra)) write_text(app_ / file.path, file.content);
    ASSERT_TRUE(set_permissions(app_ / std::string(LAUNCHER), 0755));
  }

  // The files of version `version` whose launcher reports `startup` (sample app behaviour).
  std::vector<PackageFile> files_of(const std::string& version, const std::string& startup,
                                    const std::vector<PackageFile>& extra = {}) const {
    std::vector<PackageFile> files = {
        {std::string(LAUNCHER), sample_},
        {std::string(AGENT), "agent " + version},
        {"app-product.json", marker_json(version)},
        {"sample-app-behavior.json", "{\"startup\": \"" + startup + "\"}"},
        {"readme.txt", "readme " + version},
    };
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  }

  // A 2.0.0 package in the inbox whose new version reports `startup`.
  PackageSpec package(const std::string& startup, const std::string& version = "2.0.0") const {
    PackageSpec spec;
    spec.files = files_of(version, startup, {{"plugins/new.dll", "new"}, {"data/settings.json", "{}"}});
    spec.manifest = testing::make_manifest(version, spec.files);
    spec.manifest.entry_exe = std::string(LAUNCHER);
    spec.manifest.build_id = 200;
    spec.manifest.preserve = {"data"};
    spec.manifest.delete_paths = {"plugins/legacy.dll"};
    spec.executables = {std::string(LAUNCHER)};
    return spec;
  }

  void drop(const PackageSpec& spec, const std::filesystem::path& zip) const {
    testing::write_package(zip, spec);
  }
  void drop(const PackageSpec& spec) const { drop(spec, package_path()); }

  int run(const RunOptions& options = short_options()) {
    return agent_main({"--app-dir", path_to_text(app_), "--launcher-exe", std::string(LAUNCHER)}, options);
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> words;
    for (const Record& record : records_) words.push_back(record.status + " " + record.message);
    return words;
  }
  std::string installed_version() const {
    auto marker = parse_product_marker(read_text(app_ / "app-product.json"));
    return marker ? marker->version : "<unreadable>";
  }
  // The workspace folders of this state root's runs under the temporary folder.
  bool workspace_left() const {
    auto entries = list_directory(temp_directory() / "BrisvaneUpdate");
    if (!entries) return false;
    for (const DirEntry& entry : *entries) {
      if (read_text(state_.result_path()).find(path_to_text(entry.name)) != std::string::npos) return true;
    }
    return false;
  }

 private:
  TempDir temp_;
  std::filesystem::path app_;
  ScopedStateRoot state_;
  std::string sample_;
  std::vector<Record> records_;
};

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
}

// Every failure after the backup restores the previous version, records "rolled-back" with
// the cause, quarantines the package and restarts the restored app.
TEST(RunUpdateTest, FailedStartsRollBack) {
  const struct {
    std::string startup;
    std::string cause;
  } cases[] = {
      {"failed", "new app reported startup failure"},
      {"silent", "new app did not confirm startup within 1 seconds"},
      {"wrong-version", "new app did not confirm startup within 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startup);
    UpdateRun run;
    run.drop(run.package(c.startup));
    EXPECT_EQ(run.run(), 0);

    std::vector<std::string> expected(kSuccessfulStatuses.begin(), kSuccessfulStatuses.end() - 1);
    expected.push_back("backing-up 更新未完成，正在恢复旧版本");
    expected.push_back("rolled-back 更新失败，已经恢复旧版本: " + c.cause);
    EXPECT_EQ(run.statuses(), expected);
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

TEST(RunUpdateTest, ALauncherThatCannotStartRollsBack) {
  UpdateRun run;
  PackageSpec spec = run.package("healthy");
  spec.executables.clear();  // the new launcher is not executable
  run.drop(spec);
  EXPECT_EQ(run.run(), 0);
  ASSERT_FALSE(run.records().empty());
  EXPECT_EQ(run.records().back().status, "rolled-back");
  EXPECT_EQ(run.records().back().message.rfind("更新失败，已经恢复旧版本: ", 0), 0u) << run.records().back().message;
  EXPECT_EQ(run.installed_version(), "1.0.0");
}

TEST(RunUpdateTest, ExtractionFailureQuarantinesAndLeavesTheAppAlone) {
  UpdateRun run;
  PackageSpec spec = run.package("healthy");
  spec.manifest.files[4].sha256 = std::string(64, 'a');  // readme.txt
  run.drop(spec);
  EXPECT_EQ(run.run(), 0);
  std::vector<std::string> expected(kSuccessfulStatuses.begin(), kSuccessfulStatuses.begin() + 3);
  expected.push_back("failed 更新包检查失败: payload SHA-256 mismatch: readme.txt");
  EXPECT_EQ(run.statuses(), expected);
  EXPECT_TRUE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_EQ(read_text(run.app() / "readme.txt"), "readme 1.0.0");
  EXPECT_FALSE(run.workspace_left());
  EXPECT_FALSE(path_exists(run.inbox() / ".update-agent.lock"));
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
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_FALSE(run.workspace_left());
}

TEST(RunUpdateTest, LiveLockSkipsWithoutTouchingAnything) {
  UpdateRun run;
  run.drop(run.package("healthy"));
  // Another agent, alive.
  testing::TestChild other_agent(testing::sleeper_args());
  const std::uint32_t other = other_agent.pid();
  write_text(run.inbox() / ".update-agent.lock", format_lock_record(other, 1700000000));
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses(), std::vector<std::string>{"preparing 正在检查更新包"});
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_EQ(read_text(run.inbox() / ".update-agent.lock"), format_lock_record(other, 1700000000));
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[lock] update already in progress: " + path_to_text(run.inbox() / ".update-agent.lock")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[skip] another update agent already owns this update\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace brisvane
