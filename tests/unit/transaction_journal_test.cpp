// The transaction journal: its exact layout, reading it back safely, the checks that keep a
// journal from steering the agent outside its own folders, and the durability flushes.
#include <gtest/gtest.h>

#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "support/test_support.h"
#include "transaction/durability.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TransactionJournal sample_journal(const std::filesystem::path& temp, const std::filesystem::path& app) {
  const TransactionWorkspace workspace = make_workspace(temp, temp / "state", "1700000000000-42");
  return make_journal(JOURNAL_APPLYING, app, workspace, "1700000000000-42", "2.0.0", app / "updata" / "p.zip");
}

TEST(TransactionJournalTest, IsWrittenWholeAndReadBack) {
  TempDir temp;
  const std::filesystem::path inbox = temp / "app" / "updata";
  ASSERT_TRUE(create_folders(inbox));
  TransactionJournal journal;
  journal.app_root = "C:\\Apps\\Brisvane";
  journal.backup = "C:\\Temp\\BrisvaneUpdate\\1-2\\backup";
  journal.package = "C:\\Apps\\Brisvane\\updata\\\"p\".zip";
  journal.phase = "applying";
  journal.pid = 4120;
  journal.transaction_id = "1-2";
  journal.version = "2.0.0";
  journal.workspace = "C:\\Temp\\BrisvaneUpdate\\1-2";
  const std::string expected =
      "{\n"
      "  \"appRoot\": \"C:\\\\Apps\\\\Brisvane\",\n"
      "  \"backup\": \"C:\\\\Temp\\\\BrisvaneUpdate\\\\1-2\\\\backup\",\n"
      "  \"package\": \"C:\\\\Apps\\\\Brisvane\\\\updata\\\\\\\"p\\\".zip\",\n"
      "  \"phase\": \"applying\",\n"
      "  \"pid\": 4120,\n"
      "  \"transactionId\": \"1-2\",\n"
      "  \"version\": \"2.0.0\",\n"
      "  \"workspace\": \"C:\\\\Temp\\\\BrisvaneUpdate\\\\1-2\"\n"
      "}\n";
  EXPECT_EQ(format_transaction_journal(journal), expected);

  write_text(journal_path(inbox), "an older journal");
  ASSERT_TRUE(write_journal(inbox, journal));
  EXPECT_EQ(read_text(inbox / ".update-agent.journal"), expected);
  auto entries = list_directory(inbox);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left beside the journal";
  auto read = read_journal(inbox);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message);
  EXPECT_EQ(**read, journal);

  ASSERT_TRUE(remove_journal(inbox));
  EXPECT_FALSE(path_exists(journal_path(inbox)));
  read = read_journal(inbox);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(remove_journal(inbox)) << "removing no journal succeeds";
}

TEST(TransactionJournalTest, UnreadableJournalsFailWithTheirReason) {
  const struct {
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"truncated", "{\"appRoot\": \"x\"", "EOF while parsing an object at line 1 column 15"},
      {"a field missing", "{}", "missing field `appRoot` at line 1 column 2"},
      {"larger than any journal", std::string(70000, ' '), "the file is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    write_text(journal_path(temp.path()), c.content);
    auto read = read_journal(temp.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
}

// The journal decides which folder is copied into the app root and which is deleted: only
// what this agent itself would have written is accepted.
TEST(TransactionJournalTest, OnlyJournalsOfThisAppRootAndItsOwnWorkspacesAreAccepted) {
  TempDir temp;
  const std::filesystem::path app = temp / "app";
  const std::string other = path_to_text(temp / "elsewhere");
  const struct {
    std::string name;
    void (*change)(TransactionJournal&, const std::string&);
    std::string error;  // empty: accepted; "{other}" stands for the other folder
  } cases[] = {
      {"as written", [](TransactionJournal&, const std::string&) {}, ""},
      {"finished", [](TransactionJournal& j, const std::string&) { j.phase = "finished"; }, ""},
      {"another app root", [](TransactionJournal& j, const std::string& o) { j.app_root = o; },
       "the journal belongs to another app root: {other}"},
      {"an unknown phase", [](TransactionJournal& j, const std::string&) { j.phase = "done"; },
       "the journal names an unknown phase: done"},
      {"a folder for a workspace",
       [](TransactionJournal& j, const std::string& o) {
         j.workspace = o;
         j.backup = o + "/backup";
       },
       "the journal names a workspace this agent does not use: {other}"},
      {"a backup outside the workspace", [](TransactionJournal& j, const std::string& o) { j.backup = o; },
       "the journal names a workspace this agent does not use: {workspace}"},
      {"a transaction id that is a path",
       [](TransactionJournal& j, const std::string&) { j.transaction_id = ".."; },
       "the journal names a workspace this agent does not use: {workspace}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionJournal journal = sample_journal(temp.path(), app);
    const std::string workspace = journal.workspace;
    c.change(journal, other);
    Status checked = check_journal(journal, app);
    std::string error = c.error;
    if (const auto at = error.find("{other}"); at != std::string::npos) error.replace(at, 7, other);
    if (const auto at = error.find("{workspace}"); at != std::string::npos) error.replace(at, 11, workspace);
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, error);
    }
  }
}

TEST(DurabilityTest, FlushesATreeAndReportsAMissingOne) {
  TempDir temp;
  write_text(temp / "tree" / "a.txt", "a");
  write_text(temp / "tree" / "deep" / "b.txt", "b");
  write_text(temp / "tree" / "updata" / "pkg.zip", "zip");
  // A read-only file cannot be opened for writing on Windows; it is left to the system.
  write_text(temp / "tree" / "readonly.txt", "r");
  std::filesystem::permissions(temp / "tree" / "readonly.txt", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_TRUE(flush_tree(temp / "tree", /*skip_inbox=*/true));
  EXPECT_TRUE(flush_tree(temp / "tree", /*skip_inbox=*/false));
  EXPECT_FALSE(flush_tree(temp / "missing", /*skip_inbox=*/false));
  (void)clear_read_only(temp / "tree" / "readonly.txt");
}

}  // namespace
}  // namespace brisvane
