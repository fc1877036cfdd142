// The Windows process tools' arguments, scripts and output reading.
#include "platform/process_tool_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisvane {
namespace {

// Checks the text that goes to and comes from the Windows process tools, without starting any of
// them. Expected argument lists and scripts are written out in full, because one changed switch or
// quote would alter which processes are matched. The sweep scripts rely on the escaping that has
// its own table here, and the count parser takes the kind of text the count script prints. Output
// that does not clearly say otherwise has to read as not running, or as no count.
TEST(ProcessToolTextTest, ToolArguments) {
  EXPECT_EQ(tasklist_arguments(77), (std::vector<std::string>{"/FI", "PID eq 77", "/FO", "CSV", "/NH"}));
  EXPECT_EQ(taskkill_arguments(77, true), (std::vector<std::string>{"/PID", "77", "/T", "/F"}));
  EXPECT_EQ(taskkill_arguments(4294967295u, false), (std::vector<std::string>{"/PID", "4294967295", "/F"}));
  EXPECT_EQ(powershell_arguments("(1).Count"),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "(1).Count"}));
}

TEST(ProcessToolTextTest, TasklistOutput) {
  struct Case {
    const char* name;
    int exit_code;
    std::string output;
    bool running;
  };
  const std::string row = "\"app.exe\",\"77\",\"Console\",\"1\",\"10,240 K\"\r\n";
  const Case cases[] = {
      {"row with the quoted pid", 0, row, true},
      {"row that also says no tasks", 0, row + "INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"no tasks", 0, "INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"digits only unquoted, in a memory figure", 0, "\"app.exe\",\"5\",\"Console\",\"1\",\"77 K\"\r\n", false},
      {"a longer quoted pid holding the digits", 0, "\"app.exe\",\"177\",\"Console\",\"1\",\"8 K\"\r\n", false},
      {"non-zero exit code with a matching row", 1, row, false},
      {"empty output (as Wine's tasklist prints)", 0, "", false},
      {"invalid UTF-8 around the row", 0, "\xff\xfe" + row + "\xc3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case asks for pid 77, and the quotes are part of the match: "177" and "77 K" contain
    // the digits but not the field "77". A match counts only with exit code 0 and without the "no
    // tasks" notice.
    EXPECT_EQ(tasklist_shows_process(c.exit_code, c.output, 77), c.running);
  }
}

TEST(ProcessToolTextTest, LikeLiteralEscaping) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // PowerShell takes the curly quotes U+2018 to U+201B for single quotes too, so each is doubled
  // like the plain one to keep the literal from ending early. The wildcard characters and the
  // backtick get a backtick in front; otherwise Apps[1] would match a folder named Apps1.
  const Case cases[] = {
      {"D:\\Apps\\App", "D:\\Apps\\App"},  // backslashes stay single
      {"D:\\Bob's Apps\\App", "D:\\Bob''s Apps\\App"},
      {"D:\\Bob\u2018s\u2019\u201A\u201B", "D:\\Bob\u2018\u2018s\u2019\u2019\u201A\u201A\u201B\u201B"},
      {"D:\\Apps[1]\\App", "D:\\Apps`[1`]\\App"},
      {"D:\\a*b?c`d", "D:\\a`*b`?c``d"},
      {"D:\\\u201Cquoted\u201D \u4E2D\u6587", "D:\\\u201Cquoted\u201D \u4E2D\u6587"},  // double quotes and CJK unchanged
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_powershell_like_literal(c.text), c.escaped);
  }
}

TEST(ProcessToolTextTest, SweepScripts) {
  const std::vector<std::uint32_t> spared = {4120, 880};
  // Only the folder is escaped; the star added after it stays a wildcard. The backslash before the
  // star keeps D:\App from matching D:\App2.
  EXPECT_EQ(sweep_kill_script("D:\\Bob's [x]", spared),
            "Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like 'D:\\Bob''s `[x`]\\*' "
            "-and $_.ProcessId -notin @(4120,880) } | ForEach-Object { taskkill /PID $_.ProcessId /T /F "
            "2>$null | Out-Null }");
  EXPECT_EQ(sweep_count_script("D:\\App", spared),
            "(Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like 'D:\\App\\*' "
            "-and $_.ProcessId -notin @(4120,880) }).Count");
  // With nothing to spare, the whole -notin condition is left out.
  EXPECT_EQ(sweep_count_script("D:\\App", {}),
            "(Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like 'D:\\App\\*' }).Count");
}

TEST(ProcessToolTextTest, SweepCount) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> count;
  };
  // The accepted form is white space, an optional plus sign and decimal digits up to the 32-bit
  // maximum; one more than 4294967295 gives no value. The "\xff" literal is split from the 3
  // because a hex escape would take that digit in.
  const Case cases[] = {
      {"0\r\n", 0u},
      {"3", 3u},
      {"+12\r\n", 12u},
      {"\u3000\t 7 \u00A0\n", 7u},  // Unicode white space at both ends
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"3.0", std::nullopt},
      {"0x1", std::nullopt},
      {"\xff" "3", std::nullopt},
      {"Get-CimInstance : Access denied", std::nullopt},
      {"\uFF13", std::nullopt},  // a full-width digit is not a decimal digit here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_sweep_count(c.output), c.count);
  }
}

}  // namespace
}  // namespace brisvane
