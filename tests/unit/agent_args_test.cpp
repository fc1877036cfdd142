// Command-line parsing of the agent and the "[args]" log line it yields.
#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "run/agent_args.h"

namespace brisvane {
namespace {

// Pins down how the agent's command line is read, how the folder of a path is found and how the
// arguments are logged. One table drives parse_agent_args: each row holds a command line and the
// complete expected result, so a side effect on another field fails the row as well. Rows are
// initialised by position, which ties them to the order of these fields. Paths are compared as
// text through text_of, and two smaller tests cover folder_part and format_args_log_line directly.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> app_dir;
  // No value means the option left the inbox unset; an empty string means it was set to an empty
  // path, as `--zip pkg.zip` does.
  std::optional<std::string> inbox;
  // A plain string, because without a usable option the parser falls back to a default name.
  std::string launcher_exe;
  std::optional<std::uint32_t> wait_pid;
  // 0 stands alike for an absent option, an unreadable value and a missing value.
  std::uint32_t handoff_depth;
};

// Keeps an unset path apart from an empty one, which a plain string could not do.
std::optional<std::string> text_of(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path_to_text(*path);
}

// Options differ in how they treat a bad value, and the rows fix that. An unreadable or missing
// number resets its field, so "--wait-pid 55 --wait-pid x" ends with no pid, while a blank
// launcher name keeps the earlier one. An option that takes a value swallows the next argument
// whatever it looks like: in "--sidecar-pid --app-dir x" the app folder stays unset and x is a
// stray value.
TEST(AgentArgsTest, ParsesTheCommandLineTable) {
  const std::string L = "Brisvane Windows.exe";
  // The pid rows mark the edges of 32 bits: 4294967295 is accepted and 4294967296, one more, is
  // not. Zero gives no pid either, and a leading plus is allowed but a leading space is not.
  const ArgsCase cases[] = {
      {"no arguments", {}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"app dir last", {"--app-dir"}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"inbox without value", {"--app-dir", "app", "--inbox"}, "app", std::nullopt, L,
       std::nullopt, 0},
      {"inbox value taken verbatim even when it looks like an option",
       {"--inbox", "--app-dir", "app"}, std::nullopt, "--app-dir", L, std::nullopt, 0},
      {"zip gives its folder", {"--app-dir", "app", "--zip", "app/updata/pkg.zip"}, "app",
       "app/updata", L, std::nullopt, 0},
      {"zip root leaves inbox unset", {"--zip", "/"}, std::nullopt, std::nullopt, L,
       std::nullopt, 0},
      {"zip bare name gives an empty inbox", {"--zip", "pkg.zip"}, std::nullopt, "", L,
       std::nullopt, 0},
      {"zip then inbox: last wins", {"--zip", "a/b.zip", "--inbox", "c"}, std::nullopt, "c", L,
       std::nullopt, 0},
      {"wait pid zero", {"--wait-pid", "0"}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"wait pid negative", {"--wait-pid", "-5"}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"wait pid junk", {"--wait-pid", "12a"}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"wait pid too large", {"--wait-pid", "4294967296"}, std::nullopt, std::nullopt, L,
       std::nullopt, 0},
      {"wait pid empty", {"--wait-pid", ""}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"wait pid with plus", {"--wait-pid", "+42"}, std::nullopt, std::nullopt, L, 42u, 0},
      {"wait pid maximum", {"--wait-pid", "4294967295"}, std::nullopt, std::nullopt, L,
       4294967295u, 0},
      {"wait pid with space", {"--wait-pid", " 7"}, std::nullopt, std::nullopt, L, std::nullopt,
       0},
      {"plus alone", {"--wait-pid", "+"}, std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"host pid overrides wait pid", {"--wait-pid", "55", "--host-pid", "77"}, std::nullopt,
       std::nullopt, L, 77u, 0},
      {"bad wait pid clears an earlier one", {"--wait-pid", "55", "--wait-pid", "x"},
       std::nullopt, std::nullopt, L, std::nullopt, 0},
      {"blank launcher keeps the previous one",
       {"--launcher-exe", "App.exe", "--launcher-exe", "   "}, std::nullopt, std::nullopt,
       "App.exe", std::nullopt, 0},
      {"launcher kept with its spaces", {"--launcher-exe", "  App.exe  "}, std::nullopt,
       std::nullopt, "  App.exe  ", std::nullopt, 0},
      {"entry exe writes the launcher", {"--launcher-exe", "A.exe", "--entry-exe", "B.exe"},
       std::nullopt, std::nullopt, "B.exe", std::nullopt, 0},
      {"launcher without value keeps the default", {"--launcher-exe"}, std::nullopt,
       std::nullopt, L, std::nullopt, 0},
      {"handoff depth junk", {"--handoff-depth", "x"}, std::nullopt, std::nullopt, L,
       std::nullopt, 0},
      {"handoff depth", {"--handoff-depth", "2"}, std::nullopt, std::nullopt, L, std::nullopt, 2},
      {"handoff depth without value", {"--handoff-depth", "3", "--handoff-depth"}, std::nullopt,
       std::nullopt, L, std::nullopt, 0},
      {"upper-case option is unknown", {"--APP-DIR", "app"}, std::nullopt, std::nullopt, L,
       std::nullopt, 0},
      {"equals form is unknown", {"--app-dir=app"}, std::nullopt, std::nullopt, L, std::nullopt,
       0},
      {"sidecar pid consumes its value", {"--sidecar-pid", "--app-dir", "x"}, std::nullopt,
       std::nullopt, L, std::nullopt, 0},
      {"stray values are skipped", {"junk", "--app-dir", "app", "more"}, "app", std::nullopt, L,
       std::nullopt, 0},
      {"app dir twice: last wins", {"--app-dir", "a", "--app-dir", "b"}, "b", std::nullopt, L,
       std::nullopt, 0},
  };
  for (const ArgsCase& c : cases) {
    // Adds the row's name to a failure message. The checks are EXPECT, so one failing row does not
    // hide the later ones.
    SCOPED_TRACE(c.name);
    AgentArgs args = parse_agent_args(c.args);
    // Comparing optionals checks presence as well as value, so unset against "" fails.
    EXPECT_EQ(text_of(args.app_dir), c.app_dir);
    EXPECT_EQ(text_of(args.inbox), c.inbox);
    EXPECT_EQ(args.launcher_exe, c.launcher_exe);
    EXPECT_EQ(args.wait_pid, c.wait_pid);
    EXPECT_EQ(args.handoff_depth, c.handoff_depth);
  }
}

// The rule differs from std::filesystem's parent_path, which gives "a/b" for "a/b/" and "/" for
// "/". Here a trailing separator is ignored, so "a/b/" gives "a", and a bare root has no folder at
// all. A bare file name has an empty folder, while an empty path has none.
TEST(AgentArgsTest, FolderPartOfPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> folder;
  } cases[] = {
      {"a/b/pkg.zip", "a/b"}, {"pkg.zip", ""}, {"/", std::nullopt},
      {"", std::nullopt},     {"a/b/", "a"},   {"/pkg.zip", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(text_of(folder_part(path_from_text(c.path))), c.folder);
  }
}

// The line is compared whole, so its spacing, its field order and the None and Some(...) forms are
// all fixed. Launcher name and handoff depth do not appear in it.
TEST(AgentArgsTest, ArgsLogLine) {
  AgentArgs args;
  args.app_dir = path_from_text("/srv/App");
  args.inbox = path_from_text("/srv/App/updata");
  // Relies on a default-constructed AgentArgs having no wait pid.
  EXPECT_EQ(format_args_log_line(args), "[args] app_dir=/srv/App inbox=/srv/App/updata wait_pid=None");
  args.wait_pid = 77;
  EXPECT_EQ(format_args_log_line(args),
            "[args] app_dir=/srv/App inbox=/srv/App/updata wait_pid=Some(77)");
}

}  // namespace
}  // namespace brisvane
