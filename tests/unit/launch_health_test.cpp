// Starting the new version and waiting for its health record, with the test child program as
// the launcher and short timings.
#include "records/health_file.h"
#include "transaction/launch_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/app_fixture.h"
#include "support/deadline.h"
#include "support/sample_app_layout.h"
#include "support/special_file.h"
#include "support/stepping_clock.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::SpecialKind;
using testing::ScopedEnv;
using testing::read_text;
using testing::write_text;

std::string text(const std::filesystem::path& path) { return path_to_text(path); }

// A one-second or longer health wait, polled every 20 ms, on the system's clock or on `clock`.
AgentTimings short_timings(int timeout_ms, WaitClock* clock = nullptr) {
  AgentTimings timings;
  timings.health_timeout = std::chrono::milliseconds(timeout_ms);
  timings.health_poll = std::chrono::milliseconds(20);
  timings.clock = clock;
  return timings;
}

UpdateManifest manifest_for(const std::string& version) {
  UpdateManifest manifest;
  manifest.version = version;
  manifest.launcher_exe = "Brisvane Windows.exe";
  return manifest;
}

class LaunchHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_folders(health_file_.parent_path()));
    reporter_.transaction_id = "1700000000000-42";
    reporter_.version = "2.0.0";
  }

  // Runs start_and_confirm and waits for the started child's report, so the child has
  // finished with the app root before the fixture removes it.
  Status start(const UpdateManifest& manifest, const AgentTimings& timings,
               const std::filesystem::path& health_file) {
    Status status = start_and_confirm(reporter_, manifest, app_.root(), health_file, started_pid_,
                                      timings);
    if (started_pid_) {
      EXPECT_TRUE(testing::wait_for_file(app_.child_report()));
    }
    return status;
  }
  Status start(const UpdateManifest& manifest, const AgentTimings& timings) {
    return start(manifest, timings, health_file_);
  }

  AppFixture app_;
  std::filesystem::path health_file_ = app_.temp() / "state" / "transactions" / "t.health.json";
  StageReporter reporter_;
  std::optional<std::uint32_t> started_pid_;
};

// Records already in place when the launcher starts: the first read decides, or nothing does
// and the whole wait passes (on a clock that moves only when the wait sleeps).
TEST_F(LaunchHealthTest, OutcomeOfEachRecord) {
  const std::string timeout = "new app did not confirm startup within 1 seconds";
  const std::string big_but_healthy =
      "{\"status\": \"healthy\", \"version\": \"2.0.0\"}" + std::string(70000, ' ');
  struct Case {
    std::string name;
    std::optional<std::string> health;  // nothing: no health file at all
    std::optional<std::string> error;   // nothing: confirmed
  };
  const std::vector<Case> cases = {
      {"healthy with the version", R"({"status": "healthy", "pid": 7, "version": "2.0.0"})", {}},
      {"healthy, unknown keys", R"({"extra": [1, {}], "version": "2.0.0", "status": "healthy"})", {}},
      {"failed with a message", R"({"status": "failed", "message": "数据库损坏"})", "数据库损坏"},
      {"failed with an empty message", R"({"status": "failed", "message": ""})", ""},
      {"failed without a message", R"({"status": "failed", "version": "2.0.0"})",
       "new app reported startup failure"},
      {"failed with a null message", R"({"status": "failed", "message": null})",
       "new app reported startup failure"},
      {"failed for another version", R"({"status": "failed", "version": "1.0.0", "message": "m"})", "m"},
      {"no health file", std::nullopt, timeout},
      {"healthy with another version", R"({"status": "healthy", "version": "2.0.1"})", timeout},
      {"healthy without a version", R"({"status": "healthy", "version": null})", timeout},
      {"Healthy with a capital", R"({"status": "Healthy", "version": "2.0.0"})", timeout},
      {"status with spaces", R"({"status": " healthy", "version": "2.0.0"})", timeout},
      {"nothing decided", "{}", timeout},
      {"byte-order mark", "\xEF\xBB\xBF{\"status\": \"healthy\", \"version\": \"2.0.0\"}", timeout},
      {"broken JSON", R"({"status": "healthy", "version": "2.0.0")", timeout},
      {"larger than a record may be", big_but_healthy, timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_file(health_file_);
    (void)delete_file(app_.child_report());
    started_pid_.reset();
    if (c.health) write_text(health_file_, *c.health);

    testing::SteppingClock clock;
    std::uint64_t began = clock.now_millis();
    Status status = start(manifest_for("2.0.0"), short_timings(1000, &clock));
    std::uint64_t elapsed = clock.now_millis() - began;

    EXPECT_TRUE(started_pid_.has_value());
    if (!c.error) {
      EXPECT_TRUE(status) << status.error().message;
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, *c.error);
    if (*c.error == timeout) {
      EXPECT_GE(elapsed, 1000u);
    }
  }
}

TEST_F(LaunchHealthTest, ReportsTheStartingStage) {
  write_text(health_file_, R"({"status": "healthy", "version": "2.0.0"})");
  ASSERT_TRUE(start(manifest_for("2.0.0"), short_timings(1000)));
  std::string record = read_text(app_.state().result_path());
  EXPECT_NE(record.find("\"transactionId\": \"1700000000000-42\",\n  \"status\": \"starting\",\n"
                        "  \"message\": \"正在启动新版本并等待确认\",\n  \"version\": \"2.0.0\","),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"progress\": 88,"), std::string::npos) << record;
}

// The application's records arrive while the agent waits: an ignored one first, then the
// one that decides.
TEST_F(LaunchHealthTest, WaitsForALaterRecord) {
  struct Case {
    std::string name;
    std::string later;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"healthy", R"({"status": "healthy", "version": "2.0.0"})", {}},
      {"failed", R"({"status": "failed", "message": "no licence"})", "no licence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_file(app_.child_report());
    write_text(health_file_, R"({"status": "healthy", "version": "1.0.0"})");
    ScopedEnv health("BRISVANE_TEST_CHILD_HEALTH", c.later);
    ScopedEnv delay("BRISVANE_TEST_CHILD_HEALTH_DELAY_MS", "300");

    std::uint64_t began = monotonic_millis();
    Status status = start(manifest_for("2.0.0"), short_timings(30000));
    EXPECT_GE(monotonic_millis() - began, 300u);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message;
    }
  }
}

// What the launcher is given: one argument, the app root as working folder, and the update
// variables, the optional ones only when the manifest has them.
TEST_F(LaunchHealthTest, StartsTheLauncherWithTheUpdateVariables) {
  UpdateManifest full = manifest_for("2.0.0");
  full.build_id = 42;
  full.created_at = "2026-03-01T08:00:00+08:00";
  struct Case {
    std::string name;
    UpdateManifest manifest;
    std::string optional_lines;
  };
  const std::vector<Case> cases = {
      {"with buildId and createdAt", full,
       "env BRISVANE_UPDATE_BUILD_ID=42\nenv BRISVANE_UPDATE_CREATED_AT=2026-03-01T08:00:00+08:00\n"},
      {"without them", manifest_for("2.0.0"), ""},
  };
  write_text(health_file_, R"({"status": "healthy", "version": "2.0.0"})");
  // An agent started by a version that was itself under confirmation inherits that run's
  // variables: none of them may reach the new version, only this run's own.
  ScopedEnv stale_build("BRISVANE_UPDATE_BUILD_ID", "7");
  ScopedEnv stale_health("BRISVANE_UPDATE_HEALTH_FILE", "/gone/old.health.json");
  ScopedEnv stale_other("BRISVANE_UPDATE_SOMETHING_ELSE", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_file(app_.child_report());
    ASSERT_TRUE(start(c.manifest, short_timings(1000)));
    EXPECT_EQ(read_text(app_.child_report()),
              "arg=--skip-update-once\ncwd=" + text(app_.root()) +
                  "\nenv BRISVANE_UPDATE_TRANSACTION=1700000000000-42\n"
                  "env BRISVANE_UPDATE_HEALTH_FILE=" + text(health_file_) +
                  "\nenv BRISVANE_UPDATE_VERSION=2.0.0\n" + c.optional_lines);
  }
}

// The application runs in the app root, so a health file path relative to the agent's own
// working folder must reach it made absolute, or it would write its record elsewhere.
TEST_F(LaunchHealthTest, HandsOverARelativeHealthFileAsAbsolute) {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(app_.temp());
  std::filesystem::path relative = std::filesystem::path("state") / "transactions" / "t.health.json";
  ScopedEnv health("BRISVANE_TEST_CHILD_HEALTH", R"({"status": "healthy", "version": "2.0.0"})");

  Status status = start(manifest_for("2.0.0"), short_timings(30000), relative);
  std::filesystem::current_path(previous);

  EXPECT_TRUE(status) << status.error().message;
  std::string report = read_text(app_.child_report());
  EXPECT_NE(report.find("env BRISVANE_UPDATE_HEALTH_FILE=" + text(health_file_) + "\n"),
            std::string::npos)
      << report;
}

// A state folder whose name is not valid UTF-8 (possible on Linux, where names are bytes):
// the application must get the health file's path byte for byte, or it writes elsewhere.
TEST_F(LaunchHealthTest, HandsOverAHealthPathThatIsNotUtf8Unchanged) {
  if (testing::running_on_windows()) GTEST_SKIP() << "Windows names are UTF-16";
  const std::filesystem::path odd = app_.temp() / std::string("state-\xff\xfe") / "t.health.json";
  ASSERT_TRUE(create_folders(odd.parent_path()));
  ScopedEnv health("BRISVANE_TEST_CHILD_HEALTH", R"({"status": "healthy", "version": "2.0.0"})");
  Status status = start(manifest_for("2.0.0"), short_timings(30000), odd);
  EXPECT_TRUE(status) << status.error().message;
  EXPECT_TRUE(is_file(odd));
}

// A new version that puts a FIFO or socket at the health path never confirms: the wait takes
// it for a file not yet written and ends at its limit, never waiting on the FIFO.
TEST_F(LaunchHealthTest, AHealthPathThatIsNoFileTimesOut) {
  if (!testing::special_files_supported()) GTEST_SKIP() << "this system keeps no FIFOs or sockets in folders";
  for (SpecialKind kind : {SpecialKind::Fifo, SpecialKind::Socket}) {
    SCOPED_TRACE(special_kind_name(kind));
    (void)delete_file(health_file_);
    (void)delete_file(app_.child_report());
    started_pid_.reset();
    ASSERT_TRUE(make_special_file(health_file_, kind));
    Status status;
    testing::SteppingClock clock;
    EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5),
                                         [&] { status = start(manifest_for("2.0.0"), short_timings(1000, &clock)); },
                                         [&] { testing::release_fifo(health_file_); }));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "new app did not confirm startup within 1 seconds");
  }
}

TEST_F(LaunchHealthTest, ALauncherThatCannotStartFailsNamingItWithTheSystemError) {
  UpdateManifest manifest = manifest_for("2.0.0");
  manifest.launcher_exe = "missing.exe";
  Status status = start(manifest, short_timings(1000));
  ASSERT_FALSE(status);
  // File not found, on both systems.
  EXPECT_EQ(status.error().message,
            "cannot start the new version " + path_to_text(app_.root() / "missing.exe") + ": " + system_error_text(2));
  EXPECT_FALSE(started_pid_.has_value());
}

// The sample app as the launcher, as a real new version behaves: one that ends without a word
// is noticed as soon as nothing of it runs from the app root any more, a launcher that starts
// the real program and exits is not, and the real program's own end is noticed in turn.
TEST(LaunchHealthEndTest, ANewVersionThatEndsUnconfirmedIsNoticedAtOnce) {
  const std::string crash_code = testing::running_on_windows() ? "3221225477" : "139";
  const std::string real = R"({"startup": "launch", "program": "bin/real-app.exe"})";
  struct Case {
    std::string name;
    std::string launcher;  // the launcher's behaviour file
    std::string real;      // the real program's, in bin/; empty: no real program
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exits at once", R"({"startup": "exit"})", "",
       "the new version exited before confirming its start (exit code 1)"},
      {"crashes", R"({"startup": "crash"})", "",
       "the new version exited before confirming its start (exit code " + crash_code + ")"},
      {"exits quietly", R"({"startup": "silent"})", "",
       "the new version exited before confirming its start (exit code 0)"},
      {"launcher of a program that confirms", real, R"({"startup": "healthy"})", std::nullopt},
      {"launcher of a program that confirms late", real,
       R"({"startup": "healthy", "reportDelayMs": 600})", std::nullopt},
      {"launcher of a program that crashes", real, R"({"startup": "crash"})",
       "the new version exited before confirming its start (exit code 0)"},
      {"the last record before the end counts", R"({"startup": "failed", "message": "no licence"})", "",
       "no licence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    testing::install_sample_app(app.root(), "Brisvane Windows.exe");
    write_text(app.root() / "sample-app-behavior.json", c.launcher);
    if (!c.real.empty()) {
      testing::install_sample_app(app.root() / "bin", "real-app.exe");
      write_text(app.root() / "bin" / "sample-app-behavior.json", c.real);
    }
    const std::filesystem::path health = app.temp() / "t.health.json";
    StageReporter reporter;
    reporter.transaction_id = "1700000000000-42";
    std::optional<std::uint32_t> started;
    AgentTimings timings = short_timings(60000);
    timings.launcher_exit_settle = std::chrono::milliseconds(100);

    const std::uint64_t began = monotonic_millis();
    Status status = start_and_confirm(reporter, manifest_for("2.0.0"), app.root(), health, started, timings);
    const std::uint64_t elapsed = monotonic_millis() - began;
    testing::stop_processes_under(app.root());

    EXPECT_TRUE(started.has_value());
    EXPECT_LT(elapsed, 30000u);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message;
    }
  }
}

TEST(ReadHealthRecordTest, ReadsOrExplainsWhyNot) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    Result<HealthRecord> expected;
  };
  HealthRecord full{"failed", 4120, "2.0.0", "boom"};
  const std::vector<Case> cases = {
      {"all four keys", R"({"status": "failed", "pid": 4120, "version": "2.0.0", "message": "boom"})",
       full},
      {"empty object", "{}", HealthRecord{}},
      {"no file", std::nullopt, make_error(system_error_text(2))},
      {"not UTF-8", "{\"message\": \"\xFF\"}", make_error("stream did not contain valid UTF-8")},
      {"byte-order mark", "\xEF\xBB\xBF{}", make_error("expected value at line 1 column 1")},
      {"one byte too many", "{}" + std::string(65535, ' '),
       make_error("health file is larger than 65536 bytes")},
      {"exactly the limit", "{}" + std::string(65534, ' '), HealthRecord{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path path = dir / (c.name + ".json");
    if (c.content) write_text(path, *c.content);
    Result<HealthRecord> record = read_health_record(path);
    if (c.expected) {
      ASSERT_TRUE(record) << record.error().message;
      EXPECT_EQ(*record, *c.expected);
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().message, c.expected.error().message);
    }
  }
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

// The health files of failed runs are kept for a look into why, but only the newest few.
TEST(HealthFileRetentionTest, KeepsTheNewestFive) {
  testing::TempDir temp;
  testing::ScopedStateRoot state(temp / "state");
  const std::filesystem::path folder = temp / "transactions";
  const auto now = std::chrono::system_clock::now();
  for (int age = 1; age <= 7; ++age) {
    const std::filesystem::path file = folder / ("run-" + std::to_string(age) + ".health.json");
    write_text(file, "{}");
    ASSERT_TRUE(set_last_written_at(file, now - std::chrono::minutes(age)));
  }
  write_text(folder / "notes.txt", "not a health file");

  remove_older_health_files(folder);

  for (int age = 1; age <= 7; ++age) {
    EXPECT_EQ(path_exists(folder / ("run-" + std::to_string(age) + ".health.json")), age <= 5) << age;
  }
  EXPECT_TRUE(path_exists(folder / "notes.txt"));
  const std::string removed = "[cleanup] removed the health file of an older run ";
  EXPECT_EQ(state.log_messages(), removed + path_to_text(folder / "run-6.health.json") + "\n" + removed +
                                      path_to_text(folder / "run-7.health.json") + "\n");
}

}  // namespace
}  // namespace brisvane
