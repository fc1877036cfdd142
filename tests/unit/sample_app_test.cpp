// Tests of brisvane-sample-app: its behaviour file, the health record it writes as a new
// version, and how it starts the agent.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "process_test_children.h"
#include "sample_app/sample_app.h"
#include "sample_app/sample_behavior.h"
#include "support/app_fixture.h"
#include "support/package_builder.h"
#include "support/sample_app_layout.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::write_text;

// Console output as the program wrote it; Windows text mode turns each line feed into CR LF.
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(SampleBehaviorTest, ReadsEveryScenario) {
  const struct {
    std::string json;
    StartupReport startup;
    std::optional<std::string> message;
    std::optional<std::string> reported_version;
    std::optional<std::uint32_t> stay_alive_seconds;
    std::optional<std::string> program = std::nullopt;
    std::uint32_t report_delay_ms = 0;
  } cases[] = {
      {"{}", StartupReport::Healthy, std::nullopt, std::nullopt, std::nullopt},
      {R"({"startup": "failed", "message": "database is locked", "stayAliveSeconds": 3})", StartupReport::Failed,
       "database is locked", std::nullopt, 3},
      {R"({"startup": "wrong-version", "reportedVersion": "9.9.9"})", StartupReport::WrongVersion, std::nullopt,
       "9.9.9", std::nullopt},
      {R"({"startup": "silent", "note": [1, {"x": null}], "stayAliveSeconds": 4294967295})",
       StartupReport::Silent, std::nullopt, std::nullopt, 4294967295u},
      {"{\"startup\": \"exit\", \"message\": null, \"stayAliveSeconds\": 0}\n", StartupReport::ExitAtOnce,
       std::nullopt, std::nullopt, 0},
      {R"({"startup": "crash"})", StartupReport::Crash, std::nullopt, std::nullopt, std::nullopt},
      {R"({"startup": "launch", "program": "bin/app.exe", "reportDelayMs": 250})", StartupReport::Launch,
       std::nullopt, std::nullopt, std::nullopt, "bin/app.exe", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto behavior = parse_sample_behavior(c.json);
    ASSERT_TRUE(behavior) << behavior.error().message;
    EXPECT_EQ(behavior->startup, c.startup);
    EXPECT_EQ(behavior->message, c.message);
    EXPECT_EQ(behavior->reported_version, c.reported_version);
    EXPECT_EQ(behavior->stay_alive_seconds, c.stay_alive_seconds);
    EXPECT_EQ(behavior->program, c.program);
    EXPECT_EQ(behavior->report_delay_ms, c.report_delay_ms);
  }
}

// An app that runs as the application keeps running, one that handed over or failed exits;
// a time in the behaviour file overrides both.
TEST(SampleBehaviorTest, HowLongTheAppRunsOn) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> configured;
    StartupReport startup;
    std::uint32_t new_version_seconds;  // after its report
  } cases[] = {
      {"confirmed", std::nullopt, StartupReport::Healthy, RUNNING_APP_SECONDS},
      {"believes it confirmed", std::nullopt, StartupReport::WrongVersion, RUNNING_APP_SECONDS},
      {"refused its start", std::nullopt, StartupReport::Failed, 0},
      {"reports nothing", std::nullopt, StartupReport::Silent, 0},
      {"configured to exit", 0u, StartupReport::Healthy, 0},
      {"configured to stay", 5u, StartupReport::Failed, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleBehavior behavior;
    behavior.startup = c.startup;
    behavior.stay_alive_seconds = c.configured;
    EXPECT_EQ(stay_alive_seconds_for(behavior, after_report(c.startup)), c.new_version_seconds);
    EXPECT_EQ(stay_alive_seconds_for(behavior, AfterWork::RunOn), c.configured.value_or(RUNNING_APP_SECONDS));
    EXPECT_EQ(stay_alive_seconds_for(behavior, AfterWork::Exit), c.configured.value_or(0));
  }
}

TEST(SampleBehaviorTest, RefusesMistakesWithTheirPosition) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"startup": "explode"})",
       "unknown startup behaviour: explode (use healthy, failed, silent, wrong-version, exit, crash or launch) at "
       "line 1 column 22"},
      {R"({"startup": "launch"})", "startup launch needs a program"},
      {R"({"reportDelayMs": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"startup": "failed", "startup": "healthy"})", "duplicate field `startup` at line 1 column 33"},
      {R"({"stayAliveSeconds": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"message": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"\"healthy\"", "invalid type: string \"healthy\", expected struct SampleBehavior at line 1 column 9"},
      {"{\"startup\": \"healthy\"", "EOF while parsing an object at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto behavior = parse_sample_behavior(c.json);
    ASSERT_FALSE(behavior);
    EXPECT_EQ(behavior.error().message, c.error);
  }
}

// An app root whose launcher is the sample app and whose "agent" is the test child program,
// which records how it was started.
class SampleAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's app root holds the plugin library and the data file already.
    ASSERT_TRUE(copy_file_to(testing::sample_app_program(), launcher()));
    ASSERT_TRUE(copy_file_to(testing::test_child_program(), app_.root() / "brisvane-updater.exe"));
    ASSERT_TRUE(create_folders(app_.temp() / "transactions"));
  }

  std::filesystem::path launcher() const { return app_.root() / "Brisvane Windows.exe"; }
  std::filesystem::path health_file() const { return app_.temp() / "transactions" / "1-2.health.json"; }
  void set_behavior(std::string_view json) const {
    write_text(app_.root() / std::string(SAMPLE_BEHAVIOR_FILE_NAME), json);
  }
  ProcessSpec new_version_spec() const {
    return {launcher(),
            {"--skip-update-once"},
            app_.root(),
            {{"BRISVANE_UPDATE_TRANSACTION", "1-2"},
             {"BRISVANE_UPDATE_HEALTH_FILE", path_to_text(health_file())},
             {"BRISVANE_UPDATE_VERSION", "2.0.0"}}};
  }

  AppFixture app_{"1.0.0"};
};

TEST_F(SampleAppTest, NewVersionWritesTheHealthRecordItsBehaviourAsksFor) {
  const std::string behavior_path = path_to_text(app_.root() / std::string(SAMPLE_BEHAVIOR_FILE_NAME));
  const struct {
    const char* name;
    std::optional<std::string> behavior;
    HealthRecord expected;  // pid filled in from the started process
  } cases[] = {
      {"no behaviour file", std::nullopt, {"healthy", 0, "2.0.0", std::nullopt}},
      {"healthy", R"({"startup": "healthy"})", {"healthy", 0, "2.0.0", std::nullopt}},
      {"failed with a message", R"({"startup": "failed", "message": "数据库被锁定"})",
       {"failed", 0, "2.0.0", "数据库被锁定"}},
      {"failed without a message", R"({"startup": "failed"})", {"failed", 0, "2.0.0", std::nullopt}},
      {"wrong version", R"({"startup": "wrong-version", "reportedVersion": "1.0.0"})",
       {"healthy", 0, "1.0.0", std::nullopt}},
      {"unreadable behaviour", "{\"startup\": ", {"failed", 0, "2.0.0",
       behavior_path + ": EOF while parsing a value at line 1 column 12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_file(health_file());
    (void)delete_file(app_.root() / std::string(SAMPLE_BEHAVIOR_FILE_NAME));
    if (c.behavior) set_behavior(*c.behavior);
    auto pid = start_detached(new_version_spec());
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(testing::wait_for_file(health_file()));
    HealthRecord expected = c.expected;
    expected.pid = *pid;
    EXPECT_EQ(read_text(health_file()), format_health_record(expected));
    // The record was moved into place whole: no temporary file stays beside it.
    auto left = list_directory(health_file().parent_path());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
    // A healthy version runs on holding its data file, which the next case's one would need.
    end_process(*pid, /*with_descendants=*/true);
    ASSERT_TRUE(testing::wait_until_gone(*pid));
  }
}

// Whether process `pid` holds `path`. Windows refuses to open a running program, a loaded
// library or a file shared for reading only for writing (flush_file does); Linux lists the
// files a process has mapped in /proc/{pid}/maps and its open files in /proc/{pid}/fd.
bool holds(std::uint32_t pid, const std::filesystem::path& path) {
  if (testing::running_on_windows()) return !flush_file(path);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  if (read_text(proc / "maps").find(path_to_text(path)) != std::string::npos) return true;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", error)) {
    if (std::filesystem::read_symlink(fd.path(), error) == path) return true;
  }
  return false;
}

// A version that confirmed its start runs on as an installed app does: its program, its
// plugin library and its data file stay in use until it exits, and are free again after.
TEST_F(SampleAppTest, AConfirmedVersionRunsOnHoldingItsFiles) {
  auto pid = start_detached(new_version_spec());
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_TRUE(testing::wait_for_file(health_file()));
  ASSERT_NE(read_text(health_file()).find("\"healthy\""), std::string::npos) << read_text(health_file());
  const struct {
    const char* what;
    std::filesystem::path path;
  } held[] = {
      {"program", launcher()},
      {"plugin library", app_.root() / testing::sample_plugin_name()},
      {"data file", app_.root() / std::string(SAMPLE_DATA_FILE_NAME)},
  };
  EXPECT_TRUE(is_process_running(*pid));
  EXPECT_EQ(count_processes_under(app_.root(), {}), std::optional<std::uint32_t>(1));
  for (const auto& file : held) {
    SCOPED_TRACE(file.what);
    EXPECT_TRUE(holds(*pid, file.path));
  }
  end_process(*pid, /*with_descendants=*/true);
  ASSERT_TRUE(testing::wait_until_gone(*pid));
  for (const auto& file : held) {
    SCOPED_TRACE(file.what);
    EXPECT_FALSE(holds(*pid, file.path));
  }
}

// An app that cannot load its plugin does not start; as a new version it says why in its
// health record, so the agent rolls back at once.
TEST_F(SampleAppTest, WithoutItsPluginTheAppDoesNotStart) {
  const std::filesystem::path plugin = app_.root() / testing::sample_plugin_name();
  const struct {
    const char* name;
    std::optional<std::string> plugin_content;  // nothing: no plugin at all
  } cases[] = {{"missing", std::nullopt}, {"not a library", "plain text"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_file(plugin);
    if (c.plugin_content) write_text(plugin, *c.plugin_content);
    (void)delete_file(health_file());
    const std::string reason_start = "cannot load " + path_to_text(plugin) + ": ";

    auto run = run_and_capture(new_version_spec());
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 1);
    auto record = parse_health_record(read_text(health_file()));
    ASSERT_TRUE(record) << read_text(health_file());
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->version, "2.0.0");
    ASSERT_TRUE(record->message);
    EXPECT_EQ(record->message->rfind(reason_start, 0), 0u) << *record->message;

    // Started by a user, it neither looks for updates nor says anything on its output.
    auto by_user = run_and_capture({launcher(), {}, app_.temp(), {}});
    ASSERT_TRUE(by_user) << by_user.error().message;
    EXPECT_EQ(by_user->exit_code, 1);
    EXPECT_EQ(by_user->standard_output, "");
  }
}

TEST_F(SampleAppTest, SilentExitingAndCrashingVersionsWriteNothing) {
  const struct {
    const char* behavior;
    std::uint32_t exit_code;
  } cases[] = {
      {R"({"startup": "silent"})", 0},
      {R"({"startup": "exit"})", 1},
      {R"({"startup": "crash"})", testing::running_on_windows() ? 0xC0000005u : 139u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    set_behavior(c.behavior);
    auto run = run_and_capture(new_version_spec());
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(static_cast<std::uint32_t>(run->exit_code), c.exit_code);
    EXPECT_FALSE(path_exists(health_file()));
  }
}

TEST_F(SampleAppTest, StartsTheAgentOnlyWhenAPackageWaits) {
  write_text(app_.inbox() / "pkg.zip.failed", "old");
  write_text(app_.inbox() / "notes.txt", "");
  // The check reads the app's whole output, which ends only when the app exits; an app with
  // no update would otherwise run on.
  set_behavior(R"({"stayAliveSeconds": 0})");
  auto idle = run_and_capture({launcher(), {}, app_.temp(), {}});
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(idle->exit_code, 0);
  EXPECT_EQ(without_carriage_returns(idle->standard_output), "Brisvane sample app 1.0.0: no update waiting\n");
  EXPECT_FALSE(path_exists(app_.child_report()));

  // A file named like a package that the agent would refuse is no reason to start it.
  write_text(app_.inbox() / "Brisvane-3.0.0.zip", "not a package");
  auto refused = run_and_capture({launcher(), {}, app_.temp(), {}});
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(without_carriage_returns(refused->standard_output), "Brisvane sample app 1.0.0: no update waiting\n");
  EXPECT_FALSE(path_exists(app_.child_report()));

  // A package the agent would install waits, or the journal of an update that was interrupted
  // (its package may be gone by now): either way the agent is started, and it repairs or
  // installs.
  for (const char* waiting : {"Brisvane-2.0.0.ZIP", ".update-agent.journal"}) {
    SCOPED_TRACE(waiting);
    (void)delete_file(app_.child_report());
    if (std::string_view(waiting).ends_with(".ZIP")) {
      testing::write_package(app_.inbox() / waiting, testing::make_package_spec("2.0.0"));
    } else {
      write_text(app_.inbox() / waiting, "waiting");
    }
    auto pid = start_detached({launcher(), {}, app_.temp(), {}});
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(testing::wait_for_file(app_.child_report()));
    const std::string root = path_to_text(app_.root());
    EXPECT_EQ(read_text(app_.child_report()), "arg=--app-dir\narg=" + root + "\narg=--wait-pid\narg=" +
                                                   std::to_string(*pid) +
                                                   "\narg=--launcher-exe\narg=Brisvane Windows.exe\ncwd=" + root + "\n");
    ASSERT_TRUE(delete_file(app_.inbox() / waiting));
  }
}

TEST(SampleAppCommandLineTest, HelpAndUnknownArguments) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "Usage: brisvane-sample-app [--skip-update-once]\n", ""},
      {{"--skip-update-once", "-h"}, 0, "Usage: brisvane-sample-app [--skip-update-once]\n", ""},
      {{"--update"}, 2, "",
       "brisvane-sample-app: unknown argument --update\nRun \"brisvane-sample-app --help\" for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    SampleAppContext context;
    context.program = "/nowhere/brisvane-sample-app";
    context.args = c.args;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_sample_app(context, out, err), c.exit_code);
    EXPECT_EQ(out.str().substr(0, c.out_start.size()), c.out_start);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace brisvane
