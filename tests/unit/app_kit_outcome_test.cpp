// Tests of the application library's calls that tell a program what happened and which app it
// is: the last outcome with its reason, the reasons' fixed numbers, the app marker and the app
// root of a program.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app_kit/app_identity.h"
#include "app_kit/brisvane_app.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/state_dir.h"
#include "records/update_outcome.h"
#include "records/update_result.h"
#include "support/app_fixture.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::write_text;

std::string text(const std::filesystem::path& path) { return path_to_text(path); }

struct ReadOutcome {
  brisvane_result code;
  brisvane_reason reason;
  std::string status;
  std::string detail;
  std::string message;
};

ReadOutcome read_outcome() {
  brisvane_outcome outcome;
  std::memset(&outcome, 0x5a, sizeof outcome);
  brisvane_error error;
  ReadOutcome read{brisvane_read_last_outcome(&outcome, &error), outcome.reason, "", "", error.message};
  if (read.code == BRISVANE_OK) {
    read.status = outcome.status;
    read.detail = outcome.detail;
    read.message = outcome.message;
  } else {
    EXPECT_EQ(outcome.transaction_id, nullptr);
    EXPECT_EQ(outcome.detail, nullptr);
  }
  brisvane_outcome_free(&outcome);
  EXPECT_EQ(outcome.status, nullptr);
  return read;
}

// The numbers are the library's ABI: once released, a name never changes its number.
TEST(AppKitOutcomeTest, EveryReasonKeepsItsNumberAndName) {
  const std::pair<int, const char*> fixed[] = {
      {0, "unknown"},
      {1, "in-progress"},
      {2, "success"},
      {3, "handing-off"},
      {4, "app-root-unusable"},
      {5, "no-package"},
      {6, "package-refused"},
      {7, "signature-refused"},
      {8, "full-package-needed"},
      {9, "package-busy"},
      {10, "disk-full"},
      {11, "workspace-failed"},
      {12, "lock-failed"},
      {13, "folder-not-writable"},
      {14, "journal-failed"},
      {15, "backup-failed"},
      {16, "handoff-failed"},
      {17, "rolled-back-apply-failed"},
      {18, "file-held"},
      {19, "rolled-back-start-failed"},
      {20, "rolled-back-new-version-failed"},
      {21, "rolled-back-new-version-exited"},
      {22, "rolled-back-not-confirmed"},
      {23, "restore-failed"},
      {24, "interrupted-undone"},
      {25, "interrupted-undone-added-files-kept"},
      {26, "interrupted-cannot-restore"},
      {27, "interrupted-restore-failed"},
      {28, "internal-error"},
      // Beyond the last: a number a newer library may give, unknown here.
      {29, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& [number, name] : fixed) {
    SCOPED_TRACE(number);
    EXPECT_STREQ(brisvane_reason_name(number), name);
  }
  EXPECT_EQ(BRISVANE_REASON_INTERNAL_ERROR, 28);
}

// Each reason the agent writes reaches the application with its number and English detail,
// whatever the stage and message beside it.
TEST(AppKitOutcomeTest, TheAgentsReasonAndDetailReachTheApplication) {
  AppFixture app;
  const struct {
    std::string_view stage;
    std::string message;
    std::optional<UpdateOutcome> outcome;  // nothing: the outcome that the stage implies
    brisvane_reason reason;
    std::string detail;
  } cases[] = {
      {UpdateStage::PREPARING, "正在检查更新包", std::nullopt, BRISVANE_REASON_IN_PROGRESS,
       "checking the package and closing the application"},
      {UpdateStage::STARTING, "正在启动新版本并等待确认", std::nullopt, BRISVANE_REASON_IN_PROGRESS,
       "starting the new version and waiting for its confirmation"},
      {UpdateStage::SUCCESS, "更新成功", std::nullopt, BRISVANE_REASON_SUCCESS, "the new version confirmed its start"},
      {UpdateStage::HANDING_OFF, "正在切换到更新包内的新更新程序", std::nullopt, BRISVANE_REASON_HANDING_OFF,
       "handing the update over to the newer update agent in the package"},
      // A failure written without its outcome is no outcome the application can trust.
      {UpdateStage::FAILED, "something", std::nullopt, BRISVANE_REASON_UNKNOWN, "something"},
      {UpdateStage::ROLLED_BACK, "更新失败，已经恢复旧版本: database is locked",
       UpdateOutcome{OutcomeReason::NEW_VERSION_FAILED, "database is locked"},
       BRISVANE_REASON_ROLLED_BACK_NEW_VERSION_FAILED, "database is locked"},
      {UpdateStage::FAILED, "磁盘空间不足，尚未修改程序文件: not enough free disk space on /",
       UpdateOutcome{OutcomeReason::DISK_FULL, "not enough free disk space on /"}, BRISVANE_REASON_DISK_FULL,
       "not enough free disk space on /"},
      // A word of a newer agent: the message tells what happened.
      {UpdateStage::FAILED, "新的失败: a new failure", UpdateOutcome{"a-newer-reason", "a new failure"},
       BRISVANE_REASON_UNKNOWN, "新的失败: a new failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.outcome) {
      write_update_result("1700000000000-42", c.stage, c.message, "2.0.0", std::nullopt, *c.outcome);
    } else {
      write_update_result("1700000000000-42", c.stage, c.message, "2.0.0", std::nullopt);
    }
    const ReadOutcome read = read_outcome();
    ASSERT_EQ(read.code, BRISVANE_OK) << read.message;
    EXPECT_EQ(read.reason, c.reason);
    EXPECT_EQ(read.status, c.stage);
    EXPECT_EQ(read.detail, c.detail);
    EXPECT_EQ(read.message, c.message);
  }
}

// The detail record is taken only for the write of last-result.json it was written with: one
// of another run, of another write of this run, a broken one or none gives UNKNOWN and the
// message, as for a record of an agent before detail records.
TEST(AppKitOutcomeTest, ADetailOfAnotherWriteIsNeverPaired) {
  const UpdateResult result{"1700000000000-42", "rolled-back", "更新失败，已经恢复旧版本: database is locked",
                            "2.0.0", std::nullopt, 0, 1700000100};
  const UpdateOutcomeRecord matching{result.transaction_id, result.status, result.updated_at,
                                     std::string(OutcomeReason::NEW_VERSION_FAILED), "database is locked"};
  const auto changed = [&](const std::function<void(UpdateOutcomeRecord&)>& change) {
    UpdateOutcomeRecord record = matching;
    change(record);
    return std::optional<std::string>(format_update_outcome(record));
  };
  const struct {
    const char* name;
    std::optional<std::string> detail;  // nothing: no detail record
    brisvane_reason reason;
  } cases[] = {
      {"the detail of this write", format_update_outcome(matching), BRISVANE_REASON_ROLLED_BACK_NEW_VERSION_FAILED},
      {"no detail (an older agent)", std::nullopt, BRISVANE_REASON_UNKNOWN},
      {"another run's", changed([](UpdateOutcomeRecord& r) { r.transaction_id = "1600000000000-7"; }),
       BRISVANE_REASON_UNKNOWN},
      {"an earlier stage of this run", changed([](UpdateOutcomeRecord& r) { r.status = "backing-up"; }),
       BRISVANE_REASON_UNKNOWN},
      {"another write of this stage", changed([](UpdateOutcomeRecord& r) { r.updated_at -= 1; }),
       BRISVANE_REASON_UNKNOWN},
      {"broken", std::string("{\"transactionId\": "), BRISVANE_REASON_UNKNOWN},
      {"without its reason", std::string(R"({"transactionId": "1700000000000-42", "status": "rolled-back",
 "updatedAt": 1700000100, "detail": "database is locked"})"),
       BRISVANE_REASON_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    const std::filesystem::path folder = state_dir();
    write_text(folder / std::string(RESULT_FILE_NAME), format_update_result(result));
    if (c.detail) write_text(folder / std::string(OUTCOME_FILE_NAME), *c.detail);
    const ReadOutcome read = read_outcome();
    ASSERT_EQ(read.code, BRISVANE_OK) << read.message;
    EXPECT_EQ(read.reason, c.reason);
    EXPECT_EQ(read.status, "rolled-back");
    EXPECT_EQ(read.detail, c.reason == BRISVANE_REASON_UNKNOWN ? result.message : "database is locked");
    EXPECT_EQ(read.message, result.message);
  }
}

// The agent writes the detail first and last-result.json after it: a last-result.json left by a
// write whose own detail could not be written is never paired with the detail before it.
TEST(AppKitOutcomeTest, AFailedWriteOfTheRecordLeavesNoFalsePair) {
  AppFixture app;
  write_update_result("1700000000000-42", UpdateStage::FAILED, "备份当前版本失败，尚未修改程序文件: disk error",
                      "2.0.0", std::nullopt, UpdateOutcome{OutcomeReason::BACKUP_FAILED, "disk error"});
  // An agent before detail records writes over last-result.json alone.
  const UpdateResult older_agent{"1700000000999-43", "success", "更新成功", "2.0.0", std::nullopt, 100, 5};
  write_text(state_dir() / std::string(RESULT_FILE_NAME), format_update_result(older_agent));
  const ReadOutcome read = read_outcome();
  EXPECT_EQ(read.reason, BRISVANE_REASON_UNKNOWN);
  EXPECT_EQ(read.status, "success");
  EXPECT_EQ(read.detail, "更新成功");
}

TEST(AppKitOutcomeTest, FailsAsTheLastResultDoes) {
  AppFixture app;
  ReadOutcome read = read_outcome();
  EXPECT_EQ(read.code, BRISVANE_NOT_FOUND);
  EXPECT_EQ(read.message.rfind("cannot read " + text(app.state().result_path()) + ": ", 0), 0u) << read.message;
  write_text(app.state().result_path(), "{");
  EXPECT_EQ(read_outcome().code, BRISVANE_MALFORMED);
  brisvane_error error;
  EXPECT_EQ(brisvane_read_last_outcome(nullptr, &error), BRISVANE_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "outcome is NULL");
  brisvane_outcome_free(nullptr);
}

TEST(AppKitAppMarkerTest, ReadsTheMarkerAsWritten) {
  AppFixture app("1.2.0");
  brisvane_app_marker marker;
  brisvane_error error;
  ASSERT_EQ(brisvane_read_app_marker(text(app.root()).c_str(), &marker, &error), BRISVANE_OK) << error.message;
  EXPECT_STREQ(marker.product, "brisvane-windows");
  EXPECT_STREQ(marker.channel, "stable");
  EXPECT_STREQ(marker.arch, "x64");
  EXPECT_STREQ(marker.version, "1.2.0");
  EXPECT_STREQ(marker.entry_exe, "app/entry.exe");
  EXPECT_STREQ(marker.launcher_exe, "Brisvane Windows.exe");
  EXPECT_STREQ(marker.updater_exe, "brisvane-updater.exe");
  brisvane_app_marker_free(&marker);
  EXPECT_EQ(marker.product, nullptr);
  EXPECT_EQ(marker.updater_exe, nullptr);
  brisvane_app_marker_free(nullptr);
  EXPECT_EQ(brisvane_read_app_marker(nullptr, &marker, &error), BRISVANE_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "app_root is NULL");
  EXPECT_EQ(brisvane_read_app_marker(text(app.root()).c_str(), nullptr, &error), BRISVANE_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "marker is NULL");
}

// The app root of a program is the nearest folder above it with a marker, also for a program
// in a folder of the app root; a marker that the agent would refuse fails the call.
TEST(AppKitAppRootTest, TheNearestFolderWithAMarker) {
  AppFixture app;
  const std::filesystem::path root = app.root();
  EXPECT_EQ(app_root_of(root / "Brisvane Windows.exe").value(), root);
  EXPECT_EQ(app_root_of(root / "app" / "entry.exe").value(), root);
  EXPECT_EQ(app_root_of(root / "app" / "tools" / "helper.exe").value(), root);

  // A nested app root (a second app inside the first) is its own programs' root.
  const std::filesystem::path nested = root / "app" / "other";
  write_text(nested / "app-product.json", AppFixture::marker_json("3.0.0"));
  write_text(nested / "app" / "entry.exe", "entry");
  write_text(nested / "brisvane-updater.exe", "agent");
  write_text(nested / "Brisvane Windows.exe", "launcher");
  EXPECT_EQ(app_root_of(nested / "bin" / "x.exe").value(), nested);

  write_text(nested / "app-product.json", "{\"formatVersion\": 1,");
  auto broken = app_root_of(nested / "Brisvane Windows.exe");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, BRISVANE_MALFORMED);
  EXPECT_EQ(broken.error().message, "EOF while parsing a value at line 1 column 20");

  auto none = app_root_of(app.temp() / "elsewhere" / "x.exe");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, BRISVANE_NOT_FOUND);
  EXPECT_EQ(none.error().message,
            "no folder from " + text(app.temp() / "elsewhere") + " upwards holds app-product.json");
}

// This test program lies in no app root.
TEST(AppKitAppRootTest, ARunningProgramOutsideAnyAppRoot) {
  char* root = reinterpret_cast<char*>(1);
  brisvane_error error;
  EXPECT_EQ(brisvane_find_app_root(&root, &error), BRISVANE_NOT_FOUND);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(std::string(error.message),
            "no folder from " + text(current_executable().parent_path()) + " upwards holds app-product.json");
  EXPECT_EQ(brisvane_find_app_root(nullptr, &error), BRISVANE_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "app_root is NULL");
  brisvane_text_free(nullptr);
}

// A script names its own file; a relative name counts from the current folder.
TEST(AppKitAppRootTest, TheAppRootOfAGivenProgram) {
  AppFixture app;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(app.root() / "app");
  char* root = nullptr;
  brisvane_error error;
  const brisvane_result code = brisvane_app_root_of("scripts/app.py", &root, &error);
  std::filesystem::current_path(previous);
  ASSERT_EQ(code, BRISVANE_OK) << error.message;
  EXPECT_EQ(std::filesystem::canonical(path_from_text(root)), std::filesystem::canonical(app.root()));
  brisvane_text_free(root);
  EXPECT_EQ(brisvane_app_root_of(nullptr, &root, &error), BRISVANE_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "program is NULL");
  EXPECT_EQ(brisvane_app_root_of("x\xff", &root, &error), BRISVANE_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "program is not valid UTF-8");
}

}  // namespace
}  // namespace brisvane
