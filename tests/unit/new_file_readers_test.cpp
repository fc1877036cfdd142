// Programs that read what an update installs the moment it appears (virus scanners, indexers).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/path_text.h"
#include "process_test_children.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::TestChild;
using testing::UpdateRun;

// Waits until `report` says `text`; false after `timeout_ms`.
bool wait_for_report(const std::filesystem::path& report, const std::string& text, int timeout_ms = 20000) {
  const std::uint64_t deadline = monotonic_millis() + static_cast<std::uint64_t>(timeout_ms);
  while (read_text(report) != text) {
    if (monotonic_millis() > deadline) return false;
    sleep_millis(5);
  }
  return true;
}

// A scanner opens each new file for reading as soon as it is there, sharing it for reading
// only (on Windows a second writer, a rename or a delete then fails with a sharing
// violation), and holds it for a moment or for minutes. The update neither opens such a file
// for writing again nor needs to move it: it ends in success, whether the reader lets go
// during the update or holds the file to its end.
TEST(NewFileReadersTest, AProgramReadingAFreshlyInstalledFileNeverFailsTheUpdate) {
  for (const std::uint64_t hold_ms : {std::uint64_t{1000}, std::uint64_t{600000}}) {
    SCOPED_TRACE(hold_ms);
    UpdateRun run;
    run.drop(run.package("healthy"));
    // A file the old version lacks, so the reader holds the new one from its first moment.
    const std::filesystem::path fresh = run.app() / "plugins" / "new.dll";
    const std::filesystem::path report = run.temp_folder() / "reader-report";
    TestChild reader({"--child-read-new-file", path_to_text(fresh), std::to_string(hold_ms), path_to_text(report)});
    ASSERT_TRUE(wait_for_report(report, "watching"));

    EXPECT_EQ(run.run(), 0);

    ASSERT_FALSE(run.records().empty());
    EXPECT_EQ(run.records().back().status, "success") << run.state().log_messages();
    EXPECT_EQ(run.installed_version(), "2.0.0");
    EXPECT_EQ(read_text(fresh), "new");
    // The reader did hold the new file while the update went on.
    EXPECT_EQ(read_text(report), "holding");
  }
}

}  // namespace
}  // namespace brisvane
