// State-root resolution rules and the parsing of `reg query` output.
#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "records/state_dir.h"

namespace brisvane {
namespace {

TEST(StateDirTest, ResolutionRules) {
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<std::string> registry;
    std::optional<std::string> user_profile;
    std::optional<std::string> home;
    std::string expected;
    bool registry_asked;
  } cases[] = {
      {"environment wins", "/s", "/r", "/u", "/h", "/s", false},
      {"empty environment asks the registry", "", "/r", "/u", "/h", "/r", true},
      {"registry before profile", std::nullopt, "/r", "/u", "/h", "/r", true},
      {"profile", std::nullopt, std::nullopt, "/u", "/h", "/u/.brisvane", true},
      {"empty profile is used as it is", std::nullopt, std::nullopt, "", "/h", ".brisvane", true},
      {"home", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.brisvane", true},
      {"temporary folder last", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/tmp/x/.brisvane", true},
      {"environment text kept verbatim", " %X% ", std::nullopt, std::nullopt, std::nullopt,
       " %X% ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    StateRootSources sources;
    sources.environment = c.environment;
    sources.registry = [&] {
      asked = true;
      return c.registry;
    };
    sources.user_profile = c.user_profile;
    sources.home = c.home;
    sources.temp = path_from_text("/tmp/x");
    EXPECT_EQ(resolve_state_root(sources), path_from_text(c.expected));
    EXPECT_EQ(asked, c.registry_asked);
  }
}

TEST(StateDirTest, RegQueryOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> value;
  } cases[] = {
      {"plain value",
       "\r\nHKEY_CURRENT_USER\\Environment\r\n    BRISVANE_STATE_DIR    REG_SZ    D:\\S\r\n\r\n",
       "D:\\S"},
      {"quotes stripped and inner spaces joined",
       "    BRISVANE_STATE_DIR    REG_SZ    \"D:\\My   Data\"\r\n", "D:\\My Data"},
      {"expand value kept unexpanded",
       "    BRISVANE_STATE_DIR    REG_EXPAND_SZ    %LOCALAPPDATA%\\State\n",
       "%LOCALAPPDATA%\\State"},
      {"empty value yields nothing", "    BRISVANE_STATE_DIR    REG_SZ    \r\n", std::nullopt},
      {"only quotes and spaces yield nothing",
       "    BRISVANE_STATE_DIR    REG_SZ    \"\"\"  \r\n", std::nullopt},
      {"a space between quotes yields nothing", "    BRISVANE_STATE_DIR    REG_SZ    \" \"\r\n",
       std::nullopt},
      {"spaces inside the quotes trimmed", "    BRISVANE_STATE_DIR    REG_SZ    \"  D:\\S \"\r\n", "D:\\S"},
      {"line without a type word is skipped",
       "BRISVANE_STATE_DIR something\r\n    BRISVANE_STATE_DIR    REG_SZ    E:\\T\r\n", "E:\\T"},
      {"name in other letter case is skipped",
       "    Brisvane_State_Dir    REG_SZ    D:\\S\r\n", std::nullopt},
      {"last line without line feed", "    BRISVANE_STATE_DIR    REG_SZ    D:\\S", "D:\\S"},
      {"ideographic space separates words",
       "BRISVANE_STATE_DIR\u3000REG_SZ\u3000D:\\A\u3000B", "D:\\A B"},
      {"invalid bytes become replacement characters",
       "  BRISVANE_STATE_DIR  REG_SZ  D:\\\xff\n", "D:\\\uFFFD"},
      {"no output", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_reg_query_output(c.output), c.value);
  }
}

}  // namespace
}  // namespace brisvane
