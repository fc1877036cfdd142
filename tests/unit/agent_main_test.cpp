// The agent end to end up to the package choice: log lines, outcome records and the restart.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/json_writer.h"
#include "run/agent_main.h"
#include "run/run_start.h"
#include "support/app_fixture.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::ScopedStateRoot;
using testing::TempDir;

// Calls agent_main with an argument list and judges it by what it leaves behind: log lines, the
// result record, the outcome text and the report of the restarted launcher. The exit code is 0 for
// the failed runs too, so it alone tells nothing. ScopedStateRoot or AppFixture must redirect the
// state folder before the agent is called. agent_main_with takes the run as a function, which lets
// one test throw from inside it; the last test calls resolve_path directly.
std::string text(const std::filesystem::path& path) { return path_to_text(path); }

TEST(AgentMainTest, MissingAppDirLogsOneLineAndWritesNothingElse) {
  // None of these lists names an app folder: the option is absent, lacks its value, has other
  // letter case, is joined with "=", or stands where the value of --inbox belongs.
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"--app-dir"}, {"--APP-DIR", "x"}, {"--app-dir=x"}, {"--inbox", "--app-dir", "x"}};
  for (const auto& args : command_lines) {
    // front() on an empty vector is undefined, and the first list is empty.
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    TempDir temp;
    ScopedStateRoot state(temp.path());
    EXPECT_EQ(agent_main(args), 0);
    EXPECT_EQ(state.log_messages(), "[fatal] missing --app-dir\n");
    EXPECT_FALSE(path_exists(state.result_path()));
  }
}

TEST(AgentMainTest, MissingAppDirFailsTheRunWithARecord) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  std::filesystem::path app = temp / "nowhere";
  EXPECT_EQ(agent_main({"--app-dir", text(app), "--wait-pid", "77"}), 0);
  std::string message = "application directory does not exist: " + text(app);
  // Without --inbox the agent takes updata under the app folder, and it logs its arguments before
  // it finds that the folder is missing.
  EXPECT_EQ(state.log_messages(),
            "[start] update agent launched\n"
            "[args] app_dir=" + text(app) + " inbox=" + text(app / "updata") +
                " wait_pid=Some(77)\n"
            "[fatal] " + message + "\n");
  // The match runs over line ends, so it fixes the order and indentation of the keys as well.
  // json_quote is needed because a path may hold backslashes.
  std::string record = read_text(state.result_path());
  EXPECT_NE(record.find("\"status\": \"failed\",\n  \"message\": " + json_quote(message) + ",\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"version\": null,\n  \"packagePath\": null,\n  \"progress\": 0,"),
            std::string::npos);
}

TEST(AgentMainTest, InboxMustBeTheAppRootsUpdata) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  std::filesystem::path app = temp / "app";
  ASSERT_TRUE(create_folders(app / "other"));
  ASSERT_TRUE(create_folders(temp / "sibling" / "updata"));
  // With the real updata in place, the refusals below cannot come from its absence.
  ASSERT_TRUE(create_folders(app / "updata"));
  const std::pair<const char*, std::filesystem::path> inboxes[] = {
      {"another folder", app / "other"},
      {"sibling app's updata", temp / "sibling" / "updata"},
      {"nested updata", app / "updata" / "updata"},
  };
  for (const auto& [name, inbox] : inboxes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(agent_main({"--app-dir", text(app), "--inbox", text(inbox)}), 0);
    std::string messages = state.log_messages();
    // Only the end is compared, since the earlier lines depend on the case's paths.
    EXPECT_TRUE(messages.ends_with(
        "[fatal] the update inbox must be the app root updata directory\n"))
        << messages;
    EXPECT_NE(read_text(state.result_path())
                  .find("\"message\": \"the update inbox must be the app root updata directory\""),
              std::string::npos);
    EXPECT_EQ(testing::last_outcome_text(), "app-root-unusable the update inbox must be the app root updata directory");
  }
}

TEST(AgentMainTest, InboxInOtherLetterCaseBeforeUpdataExistsIsRefused) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  std::filesystem::path app = temp / "app";
  ASSERT_TRUE(create_folders(app));
  // Nothing named updata exists yet, so there is no folder on disk to compare with and the
  // spelling alone must decide.
  agent_main({"--app-dir", text(app), "--inbox", text(app / "UPDATA")});
  EXPECT_TRUE(state.log_messages().ends_with(
      "[fatal] the update inbox must be the app root updata directory\n"))
      << state.log_messages();
  // The refusal has to come before any folder is created.
  EXPECT_FALSE(path_exists(app / "UPDATA"));
}

TEST(AgentMainTest, UpdataLinkedOutsideTheAppRootIsRefused) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  std::filesystem::path app = temp / "app";
  ASSERT_TRUE(create_folders(app));
  ASSERT_TRUE(create_folders(temp / "elsewhere"));
  std::error_code error;
  std::filesystem::create_directory_symlink(temp / "elsewhere", app / "updata", error);
  // file_status with false looks at the link itself. The result is tested before it is
  // dereferenced, and a plain folder in the link's place also skips the test.
  if (error || !file_status(app / "updata", false) || !file_status(app / "updata", false)->is_link) {
    GTEST_SKIP() << "folder links cannot be made here";
  }
  agent_main({"--app-dir", text(app)});
  EXPECT_TRUE(state.log_messages().ends_with(
      "[fatal] the update inbox must be the app root updata directory\n"));
}

TEST(AgentMainTest, BareZipNameGivesAnInboxWithoutParent) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  ASSERT_TRUE(create_folders(temp / "app"));
  // The inbox is the ZIP's folder, and "pkg.zip" has an empty one. That gives the same error as
  // resolve_path on an empty path, tested at the end.
  agent_main({"--app-dir", text(temp / "app"), "--zip", "pkg.zip"});
  EXPECT_TRUE(state.log_messages().ends_with("[fatal] path has no parent\n"))
      << state.log_messages();
}

TEST(AgentMainTest, MissingUpdataIsCreatedAndEmptyInboxFailsAndRestartsTheApp) {
  AppFixture app;
  EXPECT_EQ(agent_main({"--app-dir", text(app.root())}), 0);
  // The test did not create updata itself; the agent must make it before it can find it empty.
  EXPECT_TRUE(is_folder(app.root() / "updata"));
  EXPECT_TRUE(app.state().log_messages().ends_with(
      "[fatal] updata does not contain a ZIP update package\n"))
      << app.state().log_messages();
  EXPECT_EQ(testing::last_outcome_text(), "no-package updata does not contain a ZIP update package");
  // The launcher named by the marker is started again, told to skip the update once.
  ASSERT_TRUE(testing::wait_for_file(app.child_report()));
  EXPECT_EQ(read_text(app.child_report()),
            "arg=--skip-update-once\ncwd=" + text(app.root()) + "\n");
}

// An agent started by a version that was itself confirming an update inherits that update's
// variables; the app it restarts must not believe it is a new version under test.
TEST(AgentMainTest, TheRestartedAppIsGivenNoUpdateVariables) {
  AppFixture app;
  // These are set in the test's own process, from which a restarted program would inherit them
  // unless the agent takes them out.
  testing::ScopedEnv transaction("BRISVANE_UPDATE_TRANSACTION", "1700000000000-1");
  testing::ScopedEnv health("BRISVANE_UPDATE_HEALTH_FILE", path_to_text(app.temp() / "gone" / "t.health.json"));
  testing::ScopedEnv version("BRISVANE_UPDATE_VERSION", "9.9.9");
  EXPECT_EQ(agent_main({"--app-dir", text(app.root())}), 0);
  ASSERT_TRUE(testing::wait_for_file(app.child_report()));
  // The whole report is compared, so one extra line in it fails the test.
  EXPECT_EQ(read_text(app.child_report()), "arg=--skip-update-once\ncwd=" + text(app.root()) + "\n");
}

TEST(AgentMainTest, ExceptionEscapingTheRunFailsItLikeAnError) {
  const struct {
    const char* name;
    std::function<void()> thrower;
    // Expected in the log, the record and the outcome alike: the what() text, or a fixed phrase
    // for the thrown int, which has none.
    std::string what;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"length error", [] { throw std::length_error("basic_string::_M_create"); }, "basic_string::_M_create"},
      {"not a standard exception", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    EXPECT_EQ(agent_main_with({"--app-dir", text(app.root())},
                              [&](const AgentArgs&) -> Result<RunOutcome> {
                                append_log("[start] update agent launched");
                                c.thrower();
                                // Not reached, as each thrower throws, but the function must
                                // return a value of this type.
                                return RunOutcome::Finished;
                              }),
              0);
    EXPECT_EQ(app.state().log_messages(), "[start] update agent launched\n[fatal] " + c.what + "\n");
    std::string record = read_text(app.state().result_path());
    EXPECT_NE(record.find("\"status\": \"failed\",\n  \"message\": " + json_quote(c.what) + ",\n"),
              std::string::npos)
        << record;
    EXPECT_EQ(testing::last_outcome_text(), "internal-error " + c.what);
    ASSERT_TRUE(testing::wait_for_file(app.child_report()));
    EXPECT_EQ(read_text(app.child_report()), "arg=--skip-update-once\ncwd=" + text(app.root()) + "\n");
  }
}

TEST(RunStartTest, ResolvePath) {
  TempDir temp;
  ASSERT_TRUE(create_folders(temp / "a"));
  EXPECT_EQ(resolve_path(temp / "a").value(), temp / "a");
  // The last part of a path may be missing as long as its folder exists; two missing levels, as in
  // the last check, are an error.
  EXPECT_EQ(resolve_path(temp / "a" / "new").value(), temp / "a" / "new");
  EXPECT_EQ(resolve_path(std::filesystem::path()).error().message, "path has no parent");
  EXPECT_FALSE(resolve_path(temp / "missing" / "new"));
}

}  // namespace
}  // namespace brisvane
