// Quoting of argument lists into a Windows command line, and the round trip through a child.
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

TEST(QuoteWindowsArgumentTest, FollowsTheCRuntimeRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"--skip-update-once", "--skip-update-once"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"PID eq 77", "\"PID eq 77\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {"C:\\dir\\", "C:\\dir\\"},
      {"\\\\server\\share\\a b", "\"\\\\server\\share\\a b\""},
      {"HKCU\\Environment", "HKCU\\Environment"},
      // Before the closing quote they double, or they would escape it.
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a b\\\\", "\"a b\\\\\\\\\""},
      // Before an inner quote: 2n + 1.
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"x\" \\", "\"x\\\" \\\\\""},
      {"D:\\更新 包\\新版.zip", "\"D:\\更新 包\\新版.zip\""},
      {"更新", "更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted);
  }
}

TEST(WindowsCommandLineTest, QuotesTheProgramAndJoinsTheArguments) {
  EXPECT_EQ(windows_command_line("C:\\Program Files\\Brisvane\\Brisvane Windows.exe", {"--skip-update-once"}),
            "\"C:\\Program Files\\Brisvane\\Brisvane Windows.exe\" --skip-update-once");
  EXPECT_EQ(windows_command_line("C:\\Windows\\system32\\reg.exe",
                                 {"query", "HKCU\\Environment", "/v", "BRISVANE_STATE_DIR"}),
            "\"C:\\Windows\\system32\\reg.exe\" query HKCU\\Environment /v BRISVANE_STATE_DIR");
  EXPECT_EQ(windows_command_line("C:\\Windows\\system32\\tasklist.exe", {"/FI", "PID eq 77", "/FO", "CSV", "/NH"}),
            "\"C:\\Windows\\system32\\tasklist.exe\" /FI \"PID eq 77\" /FO CSV /NH");
  EXPECT_EQ(windows_command_line("C:\\a.exe", {}), "\"C:\\a.exe\"");
  EXPECT_EQ(windows_command_line("C:\\a.exe", {"", ""}), "\"C:\\a.exe\" \"\" \"\"");
}

// The started child reads its own command line back (CommandLineToArgvW on Windows), so
// this checks quoting, process start and argument decoding together.
TEST(WindowsCommandLineTest, StartedChildReadsBackEveryArgument) {
  testing::TempDir dir;
  const std::vector<std::string> arguments = {
      "plain", "", "two words", "say \"hi\"", "C:\\my dir\\", "a\\\\\"b", "\\\\", "x\" \\", "更新 包", "tab\there",
  };
  std::filesystem::path report = dir / "report.txt";
  ProcessSpec launch;
  launch.program = testing::test_child_program();
  launch.args = arguments;
  launch.working_dir = dir.path();
  launch.extra_env = {{"BRISVANE_TEST_CHILD_OUTPUT", path_to_text(report)}};

  Result<ProcessOutput> output = run_and_capture(launch);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 0);
  std::string expected;
  for (const std::string& argument : arguments) expected += "arg=" + argument + "\n";
  expected += "cwd=" + path_to_text(dir.path()) + "\n";
  EXPECT_EQ(testing::read_text(report), expected);
}

// A tool that prints far more than any real tool output is still read to its end (it never
// blocks on a full pipe), and only the first MAX_CAPTURED_OUTPUT bytes are kept.
TEST(RunAndCaptureTest, OutputBeyondTheLimitIsReadAndDropped) {
  ProcessSpec launch;
  launch.program = testing::test_child_program();
  launch.args = {"--child-print-bytes", std::to_string(3 * MAX_CAPTURED_OUTPUT + 5)};
  Result<ProcessOutput> output = run_and_capture(launch);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_EQ(output->standard_output, std::string(MAX_CAPTURED_OUTPUT, 'x'));
}

}  // namespace
}  // namespace brisvane
