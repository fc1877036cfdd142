// The diagnostic log: entry format, appending, and silence on failure.
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "records/agent_log.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

TEST(AgentLogTest, EntryFormat) {
  EXPECT_EQ(format_log_entry(0, "[fatal] x"), "[0] [fatal] x\n");
  EXPECT_EQ(format_log_entry(1700000000, "a\nb"), "[1700000000] a\nb\n");
  EXPECT_EQ(format_log_entry(5, ""), "[5] \n");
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
