// State-root resolution rules, the parsing of `reg query` output and the expansion of an
// expandable registry value.
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/user_registry.h"
#include "records/state_dir.h"

namespace brisvane {
namespace {

// Each case fills in the sources of a state root and checks which one wins. The order that the
// cases pin down is environment, registry, user profile, home, temporary folder.
TEST(StateDirTest, ResolutionRules) {
  // An absolute path on either system: "/" here, a drive's root on Windows.
  const std::string root = path_to_text(std::filesystem::current_path().root_path());
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<std::string> registry;
    std::optional<std::string> user_profile;
    std::optional<std::string> home;
    std::filesystem::path expected;
    // Whether the registry source should have been called: false where the environment already
    // settles the answer, true in the cases that get past it.
    bool registry_asked;
  };
  // Empty text is not treated alike everywhere. An empty environment value falls through to the
  // registry, but an empty profile still counts as set, so the result is the bare relative path
  // ".brisvane". Relative text differs too: "%LOCALAPPDATA%/State" from the registry is passed
  // over for the profile, while " %X% " from the environment is returned with its spaces and
  // percent signs untouched.
  const Case cases[] = {
      {"environment wins", root + "s", root + "r", root + "u", root + "h", path_from_text(root + "s"), false},
      {"empty environment asks the registry", "", root + "r", root + "u", root + "h", path_from_text(root + "r"), true},
      {"registry before profile", std::nullopt, root + "r", root + "u", root + "h", path_from_text(root + "r"), true},
      {"relative registry value passed over", std::nullopt, "%LOCALAPPDATA%/State", root + "u", root + "h",
       path_from_text(root + "u") / ".brisvane", true},
      {"profile", std::nullopt, std::nullopt, root + "u", root + "h", path_from_text(root + "u") / ".brisvane", true},
      {"empty profile is used as it is", std::nullopt, std::nullopt, "", root + "h", ".brisvane", true},
      {"home", std::nullopt, std::nullopt, std::nullopt, root + "h", path_from_text(root + "h") / ".brisvane", true},
      {"temporary folder last", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       path_from_text(root + "tmp") / ".brisvane", true},
      {"environment text kept verbatim", " %X% ", std::nullopt, std::nullopt, std::nullopt, " %X% ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    StateRootSources sources;
    sources.environment = c.environment;
    // The registry source is a function, not a value, so the test can see whether it was
    // consulted. It captures `asked` and `c` by reference; both outlive the resolve call below.
    sources.registry = [&] {
      asked = true;
      return c.registry;
    };
    sources.user_profile = c.user_profile;
    sources.home = c.home;
    sources.temp = path_from_text(root + "tmp");
    EXPECT_EQ(resolve_state_root(sources), c.expected);
    // Read only after the resolve call, since that call is what may set the flag.
    EXPECT_EQ(asked, c.registry_asked);
  }
}

TEST(StateDirTest, ExpandValueReferences) {
  // An empty string and no value mean different things here: EMPTY is defined and expands to
  // nothing, while a name that yields nullopt is undefined and its reference stays as written.
  const auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return "C:\\Users\\u\\AppData\\Local";
    if (name == "A") return "x";
    if (name == "EMPTY") return "";
    if (name == "NESTED") return "%A%";
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::string type;
    std::string value;
    std::optional<std::string> expected;
  };
  // In "%NOPE%A%" the undefined reference keeps both of its percent signs and the scan resumes
  // after the second one, leaving "A%" with no partner. Were that second sign reused as an opening
  // one, "%A%" would match and the result would be "%NOPEx". Likewise "%A%\100%" gives "x\100%",
  // because the last sign has no closing one. "%NESTED%" stops at "%A%": replaced text is not
  // scanned again.
  const Case cases[] = {
      {"expand value", "REG_EXPAND_SZ", "%LOCALAPPDATA%\\BrisvaneState", "C:\\Users\\u\\AppData\\Local\\BrisvaneState"},
      {"plain value is not expanded", "REG_SZ", "%LOCALAPPDATA%\\BrisvaneState", "%LOCALAPPDATA%\\BrisvaneState"},
      {"undefined name stays as written", "REG_EXPAND_SZ", "%NOPE%\\S", "%NOPE%\\S"},
      {"scan goes on after an undefined name", "REG_EXPAND_SZ", "%NOPE%A%", "%NOPE%A%"},
      {"references side by side", "REG_EXPAND_SZ", "%A%%A%", "xx"},
      {"empty value", "REG_EXPAND_SZ", "D:\\%EMPTY%S", "D:\\S"},
      {"a value is not expanded again", "REG_EXPAND_SZ", "%NESTED%", "%A%"},
      {"empty name", "REG_EXPAND_SZ", "D:\\%%", "D:\\%%"},
      {"unpaired percent sign", "REG_EXPAND_SZ", "%A%\\100%", "x\\100%"},
      {"no reference", "REG_EXPAND_SZ", "D:\\S", "D:\\S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type decides whether the lookup is used: the same text is expanded as REG_EXPAND_SZ and
    // returned unchanged as REG_SZ.
    EXPECT_EQ(registry_value_text(RegistryValue{c.type, c.value}, lookup), c.expected);
  }
}

TEST(StateDirTest, ExpansionIsBounded) {
  // The size is chosen to straddle the limit. Two values and a backslash make 80001 bytes, which
  // must fit; three values make 120000, which must not. A change of MAX_EXPANDED_BYTES beyond that
  // range needs a new size here.
  const std::string long_value(40000, 'v');
  const auto lookup = [&](std::string_view) -> std::optional<std::string> { return long_value; };
  EXPECT_EQ(expand_environment_references("%V%\\%V%", lookup), long_value + "\\" + long_value);
  // Going over the limit gives no value at all, not a shortened path that would name some other
  // folder.
  EXPECT_EQ(expand_environment_references("%V%%V%%V%", lookup), std::nullopt);
  // The limit covers plain text too: this input holds no reference and is one byte too long.
  EXPECT_EQ(expand_environment_references(std::string(MAX_EXPANDED_BYTES + 1, 's'), lookup), std::nullopt);
}

TEST(StateDirTest, RegQueryOutput) {
  struct Case {
    const char* name;
    std::string output;
    // Nullopt where the output holds no usable value: no matching line, or a value with nothing
    // left once quotes and spaces are stripped.
    std::optional<RegistryValue> value;
  } cases[] = {
      {"plain value",
       "\r\nHKEY_CURRENT_USER\\Environment\r\n    BRISVANE_STATE_DIR    REG_SZ    D:\\S\r\n\r\n",
       RegistryValue{"REG_SZ", "D:\\S"}},
      {"quotes stripped and inner spaces joined",
       "    BRISVANE_STATE_DIR    REG_SZ    \"D:\\My   Data\"\r\n", RegistryValue{"REG_SZ", "D:\\My Data"}},
      {"expand value kept as printed, with its type",
       "    BRISVANE_STATE_DIR    REG_EXPAND_SZ    %LOCALAPPDATA%\\State\n",
       RegistryValue{"REG_EXPAND_SZ", "%LOCALAPPDATA%\\State"}},
      {"empty value yields nothing", "    BRISVANE_STATE_DIR    REG_SZ    \r\n", std::nullopt},
      {"only quotes and spaces yield nothing",
       "    BRISVANE_STATE_DIR    REG_SZ    \"\"\"  \r\n", std::nullopt},
      {"a space between quotes yields nothing", "    BRISVANE_STATE_DIR    REG_SZ    \" \"\r\n",
       std::nullopt},
      {"spaces inside the quotes trimmed", "    BRISVANE_STATE_DIR    REG_SZ    \"  D:\\S \"\r\n",
       RegistryValue{"REG_SZ", "D:\\S"}},
      {"line without a type word is skipped",
       "BRISVANE_STATE_DIR something\r\n    BRISVANE_STATE_DIR    REG_SZ    E:\\T\r\n",
       RegistryValue{"REG_SZ", "E:\\T"}},
      {"name in other letter case is skipped",
       "    Brisvane_State_Dir    REG_SZ    D:\\S\r\n", std::nullopt},
      {"last line without line feed", "    BRISVANE_STATE_DIR    REG_SZ    D:\\S", RegistryValue{"REG_SZ", "D:\\S"}},
      {"ideographic space separates words",
       "BRISVANE_STATE_DIR\u3000REG_SZ\u3000D:\\A\u3000B", RegistryValue{"REG_SZ", "D:\\A B"}},
      {"invalid bytes become replacement characters",
       "  BRISVANE_STATE_DIR  REG_SZ  D:\\\xff\n", RegistryValue{"REG_SZ", "D:\\\uFFFD"}},
      {"no output", "", std::nullopt},
  };
  // The value is rebuilt from words joined by single spaces, so "D:\My   Data" comes back as
  // "D:\My Data". A line that does not fit does not end the search: in the case with two lines the
  // first is skipped and E:\T is taken from the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_reg_query_output(c.output), c.value);
  }
}

// Runs the system's `reg` with `args`; true when it ran and exited with 0.
bool run_reg(std::vector<std::string> args) {
  std::optional<std::filesystem::path> reg = find_system_tool("reg");
  if (!reg) return false;
  ProcessSpec launch;
  launch.program = *reg;
  launch.args = std::move(args);
  Result<ProcessOutput> output = run_and_capture(launch);
  // `output` is tested first because it holds an exit code only if the run succeeded.
  return output && output->exit_code == 0;
}

// The real registry and the real `reg`: an expandable value comes back expanded. The value is
// set for the test and removed after it; a user's own value is never touched.
TEST(StateDirTest, ExpandableRegistryValueIsExpanded) {
  if (!user_registry_available()) GTEST_SKIP() << "no user registry here";
  // Has to come before the add below, whose /f overwrites an existing value without asking.
  if (query_registry_state_root()) GTEST_SKIP() << "the user has a value of their own";
  const std::optional<std::string> local = get_env("LOCALAPPDATA");
  ASSERT_TRUE(local);
  const std::string value = "%LOCALAPPDATA%\\BrisvaneState";
  ASSERT_TRUE(run_reg({"add", "HKCU\\Environment", "/v", std::string(STATE_DIR_VARIABLE), "/t", "REG_EXPAND_SZ",
                       "/d", value, "/f"}));
  // The result is kept and compared only after the delete, so a wrong value cannot keep the
  // cleanup from running.
  const std::optional<std::string> read = query_registry_state_root();
  EXPECT_TRUE(run_reg({"delete", "HKCU\\Environment", "/v", std::string(STATE_DIR_VARIABLE), "/f"}));
  EXPECT_EQ(read, *local + "\\BrisvaneState");
  // A second query confirms that the delete took effect, so later runs are not skipped because of
  // a leftover value.
  EXPECT_FALSE(query_registry_state_root());
}

}  // namespace
}  // namespace brisvane
