// The diagnostic log: entry format, appending, and silence on failure.
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "records/agent_log.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using namespace std::string_literals;

TEST(AgentLogTest, EntryFormat) {
  EXPECT_EQ(format_log_entry(0, "[fatal] x"), "[0] [fatal] x\n");
  EXPECT_EQ(format_log_entry(5, ""), "[5] \n");
}

TEST(AgentLogTest, ControlCharactersAreEscapedAsInJson) {
  const struct {
    const char* name;
    std::string message;
    std::string entry;
  } cases[] = {
      {"line feed cannot start a forged entry", "[fatal] a\n[done] b", "[7] [fatal] a\\n[done] b\n"},
      {"named escapes", std::string("x\b\f\r\ty"), "[7] x\\b\\f\\r\\ty\n"},
      {"NUL and other controls", "[delete] a\0b\x01\x1f"s, "[7] [delete] a\\u0000b\\u0001\\u001f\n"},
      {"quotes, backslashes, DEL and non-ASCII kept", "\"C:\\x\" \x7f \u00e9\u3000",
       "[7] \"C:\\x\" \x7f \u00e9\u3000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_entry(7, c.message), c.entry);
  }
}

TEST(AgentLogTest, AppendsInCallOrderAndCreatesFolders) {
  testing::TempDir temp;
  testing::ScopedStateRoot state(temp / "deep" / "state");
  append_log("[start] one");
  append_log("[start] two");
  EXPECT_EQ(state.log_messages(), "[start] one\n[start] two\n");
  std::string raw = testing::read_text(state.log_path());
  EXPECT_EQ(raw.find('\r'), std::string::npos);
  EXPECT_TRUE(raw.starts_with("["));
}

TEST(AgentLogTest, UnwritableLogIsSilent) {
  testing::TempDir temp;
  testing::ScopedStateRoot state(temp.path());
  // A folder in the log file's place cannot be opened for appending.
  ASSERT_TRUE(create_folders(state.log_path()));
  append_log("[start] lost");
  EXPECT_TRUE(is_folder(state.log_path()));
}

}  // namespace
}  // namespace brisvane
