// Records replaced through a temporary file: a replacement that fails keeps the previous
// record whole and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "transaction/completion.h"
#include "transaction/transaction_journal.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::write_text;

// Each case plants a known text at its target, runs the writer while the rename for that path is
// made to fail, and then looks at what is left on disk. Only the journal case also looks at what
// the writer returns.
TEST(RecordReplaceTest, AFailedRenameKeepsThePreviousRecordAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& inbox)> target;
    std::function<void(const std::filesystem::path& inbox)> write;
  };
  const Case cases[] = {
      {"outcome record", [](const std::filesystem::path&) { return state_dir() / "last-result.json"; },
       [](const std::filesystem::path&) { write_update_result("1-2", "failed", "boom", std::nullopt, std::nullopt); }},
      {"installed build", [](const std::filesystem::path&) { return state_dir() / "installed-build.json"; },
       [](const std::filesystem::path&) {
         write_installed_build(testing::make_manifest("2.0.0", testing::default_payload("2.0.0")));
       }},
      {"transaction journal", [](const std::filesystem::path& inbox) { return journal_path(inbox); },
       [](const std::filesystem::path& inbox) {
         // Its copy in the workspace is written first, and is not the file that fails here.
         TransactionJournal journal;
         journal.phase = "applying";
         journal.workspace = path_to_text(inbox.parent_path().parent_path() / "workspace");
         // The folder is made first so that the workspace copy can be written and the error
         // checked below comes from the journal in the inbox. A failed ASSERT leaves just this
         // lambda; the checks after c.write still run.
         ASSERT_TRUE(create_folders(path_from_text(journal.workspace)));
         Status written = write_journal(inbox, journal);
         ASSERT_FALSE(written);
         EXPECT_EQ(written.error().message, system_error_text(5));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    // Set before c.target runs, since two of the cases ask state_dir() for their path.
    testing::ScopedStateRoot state(temp / "state");
    const std::filesystem::path inbox = temp / "app" / "updata";
    const std::filesystem::path target = c.target(inbox);
    write_text(target, "the previous record");
    {
      // The fault is bound to the target's path and ends with this block. With 1000 failures,
      // trying the rename again does not help the writer.
      ScopedFileFault no_rename({.operation = FileOperation::Rename, .failures = 1000, .path = target});
      c.write(inbox);
    }
    EXPECT_EQ(read_text(target), "the previous record");
    // The temporary name carries the process id. The writer runs in this process, so current_pid()
    // rebuilds the same name.
    EXPECT_FALSE(path_exists(with_suffix(target, ".tmp-" + std::to_string(current_pid()))));
  }
}

}  // namespace
}  // namespace brisvane
