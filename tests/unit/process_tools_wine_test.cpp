// The agent's process control through the Windows system tools, run under Wine with the
// stand-in tools that record their command lines: the exact arguments, quoting included,
// and the tool search that finds them in the system folder.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process/app_sweep.h"
#include "process/process_control.h"
#include "process_test_children.h"
#include "support/test_support.h"
#include "text/unicode.h"

namespace brisvane {
namespace {

struct ToolRun {
  std::string program;  // the tool's file name, lower case
  std::string arguments;  // the command line after the program
};

// The stand-in log as tool runs. Every program must have been found in the system folder.
std::vector<ToolRun> tool_runs(const std::filesystem::path& log) {
  std::vector<ToolRun> runs;
  std::istringstream lines(testing::read_text(log));
  for (std::string line; std::getline(lines, line);) {
    // A quoted program ends after its closing quote, an unquoted one at the first space. With no
    // space, find gives npos, so the whole line is the program and the arguments stay empty.
    std::size_t end = line.front() == '"' ? line.find('"', 1) + 1 : line.find(' ');
    std::string program = line.substr(0, end);
    std::string lower;
    for (char c : program) lower += ascii_lower(c);
    std::size_t slash = lower.find_last_of('\\');
    std::string name = lower.substr(slash == std::string::npos ? 0 : slash + 1);
    // Cutting at the last backslash leaves the closing quote of a quoted path on the name, as in
    // taskkill.exe".
    if (!name.empty() && name.back() == '"') name.pop_back();
    // The folder is checked for quoted programs only, since the kill script's own taskkill is
    // logged as a bare name without one.
    if (program.front() == '"') {
      EXPECT_NE(lower.find("\\system32\\"), std::string::npos) << line;
    }
    runs.push_back({name, end < line.size() ? line.substr(end + 1) : ""});
  }
  return runs;
}

class ProcessToolsUnderWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> log = get_env("BRISVANE_STANDIN_LOG");
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (!log) GTEST_SKIP() << "the stand-in process tools are installed only in the Wine test prefix";
    log_ = path_from_text(*log);
    ASSERT_TRUE(write_file(log_, ""));
  }

  testing::TempDir temp_;
  testing::ScopedStateRoot state_{temp_ / "state"};
  std::filesystem::path log_;
};

TEST_F(ProcessToolsUnderWineTest, ProbeAndKillUseTasklistAndTaskkill) {
  std::uint32_t pid = 0;
  {
    testing::TestChild child(testing::sleeper_args());
    pid = child.pid();
    EXPECT_TRUE(testing::wait_until_running(pid));
    // wait_until_running has already logged tasklist probes; clearing them makes the kill runs[0].
    ASSERT_TRUE(write_file(log_, ""));
    kill_process_tree(pid);
    EXPECT_FALSE(is_process_running(pid));
  }
  std::vector<ToolRun> runs = tool_runs(log_);
  // The child's destructor kills the same pid again before the log is read, so there may be more
  // than two runs and only the first two are compared.
  ASSERT_GE(runs.size(), 2u);
  const std::string id = std::to_string(pid);
  EXPECT_EQ(runs[0].program, "taskkill.exe");
  EXPECT_EQ(runs[0].arguments, "/PID " + id + " /T /F");
  EXPECT_EQ(runs[1].program, "tasklist.exe");
  EXPECT_EQ(runs[1].arguments, "/FI \"PID eq " + id + "\" /FO CSV /NH");
}

TEST_F(ProcessToolsUnderWineTest, SweepRunsTheKillScriptThenCounts) {
  std::filesystem::path program = temp_ / "App" / "tools" / "helper.exe";
  ASSERT_TRUE(create_folders(program.parent_path()));
  // The sweep selects by executable path, so the helper has to run from a copy inside the app
  // directory.
  ASSERT_TRUE(copy_file_to(testing::test_child_program(), program));
  testing::TestChild helper(testing::sleeper_args(), program);
  ASSERT_TRUE(testing::wait_until_running(helper.pid()));
  ASSERT_TRUE(write_file(log_, ""));

  AgentTimings timings;
  timings.sweep_pause = std::chrono::milliseconds(50);
  sweep_app_directory(temp_ / "App", timings);
  EXPECT_TRUE(testing::wait_until_gone(helper.pid()));

  // The filter holds the canonical path, which may be spelt differently from the temporary one.
  auto root = canonical_path(temp_ / "App");
  ASSERT_TRUE(root);
  std::string spared;
  for (std::uint32_t pid : agent_lineage()) spared += (spared.empty() ? "" : ",") + std::to_string(pid);
  // The path is inserted unescaped, so this matches while it holds no quotes or wildcard
  // characters.
  const std::string filter = "Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like '" +
                             path_to_text(*root) + "\\*' -and $_.ProcessId -notin @(" + spared + ") }";
  std::vector<ToolRun> runs = tool_runs(log_);
  // These are the kill script, the taskkill it runs and the count; probes by wait_until_gone come
  // after them.
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[0].program, "powershell.exe");
  EXPECT_EQ(runs[0].arguments, "-NoProfile -ExecutionPolicy Bypass -Command \"" + filter +
                                   " | ForEach-Object { taskkill /PID $_.ProcessId /T /F 2>$null | Out-Null }\"");
  // The kill script runs taskkill itself, by its bare name, for the helper.
  EXPECT_EQ(runs[1].program, "taskkill");
  EXPECT_EQ(runs[1].arguments, "/PID " + std::to_string(helper.pid()) + " /T /F");
  EXPECT_EQ(runs[2].program, "powershell.exe");
  EXPECT_EQ(runs[2].arguments, "-NoProfile -ExecutionPolicy Bypass -Command \"(" + filter + ").Count\"");
  EXPECT_EQ(testing::logged(state_), "[sweep] stopping processes still running from the app directory\n");
}

}  // namespace
}  // namespace brisvane
