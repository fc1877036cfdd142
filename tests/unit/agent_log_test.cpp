// The diagnostic log: entry format, appending, and silence on failure.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "records/agent_log.h"
#include "support/deadline.h"
#include "support/special_file.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using namespace std::string_literals;

// Checks the exact text format_log_entry gives for a fixed time number, then what append_log
// leaves on disk. append_log takes no path, so the disk tests first redirect the state folder with
// ScopedStateRoot. The closing line feed belongs to the entry, even when the message is empty.
TEST(AgentLogTest, EntryFormat) {
  EXPECT_EQ(format_log_entry(0, "[fatal] x"), "[0] [fatal] x\n");
  EXPECT_EQ(format_log_entry(5, ""), "[5] \n");
}

TEST(AgentLogTest, ControlCharactersAreEscapedAsInJson) {
  const struct {
    const char* name;
    // A std::string keeps its length, so the message with a NUL inside (the literal with the s
    // suffix) is passed whole; as a const char* it would end at "a".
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
  // log_messages() gives the text without the bracketed times, so the file is also read raw.
  std::string raw = testing::read_text(state.log_path());
  EXPECT_EQ(raw.find('\r'), std::string::npos);
  EXPECT_TRUE(raw.starts_with("["));
}

// Something in the log file's place that cannot be appended to: the entry is lost, at once,
// and what stands there is left alone. A FIFO would hold the open until a reader came.
TEST(AgentLogTest, UnwritableLogIsSilent) {
  struct Case {
    std::string name;
    bool special;
    std::function<bool(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"folder", false, [](const std::filesystem::path& log) { return create_folders(log).has_value(); }},
      {"FIFO", true,
       [](const std::filesystem::path& log) { return make_special_file(log, testing::SpecialKind::Fifo); }},
  };
  for (const Case& c : cases) {
    // Leaves out this one case where FIFOs cannot be made; the folder case still runs.
    if (c.special && !testing::special_files_supported()) continue;
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    testing::ScopedStateRoot state(temp.path());
    ASSERT_TRUE(create_folders(state.log_path().parent_path()));
    ASSERT_TRUE(c.make(state.log_path()));
    // If the append hangs on the FIFO, the second function releases it, so a failure costs five
    // seconds instead of blocking the whole test program.
    EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), [] { append_log("[start] lost"); },
                                         [&] { testing::release_fifo(state.log_path()); }));
    Result<FileStatus> left = file_status(state.log_path());
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_FALSE(left->is_regular);
  }
}

}  // namespace
}  // namespace brisvane
