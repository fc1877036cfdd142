// The transaction journal: its exact layout, reading it back safely, the checks that keep a
// journal from steering the agent outside its own folders, and the durability flushes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "support/test_support.h"
#include "transaction/backup.h"
#include "transaction/durability.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TransactionJournal sample_journal(const std::filesystem::path& temp, const std::filesystem::path& app) {
  const TransactionWorkspace workspace = make_workspace(app / "updata", temp / "state", "1700000000000-42");
  return make_journal(JOURNAL_APPLYING, app, workspace, "1700000000000-42", "2.0.0", app / "updata" / "p.zip");
}

TEST(TransactionJournalTest, IsWrittenWholeAndReadBack) {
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
  // A rollback's finished journal carries its record, in its place among the keys.
  TransactionJournal restored = journal;
  restored.phase = "finished";
  restored.rolled_back = "更新失败，已经恢复旧版本: boom";
  std::string with_record = expected;
  with_record.replace(with_record.find("applying"), 8, "finished");
  with_record.insert(with_record.find("  \"transactionId\""), "  \"rolledBack\": \"更新失败，已经恢复旧版本: boom\",\n");
  EXPECT_EQ(format_transaction_journal(restored), with_record);
  auto parsed = parse_transaction_journal(with_record);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, restored);

  // Written, the journal lies in the inbox and its copy in the workspace, with no temporary
  // file beside either.
  TempDir temp;
  const std::filesystem::path inbox = temp / "app" / "updata";
  ASSERT_TRUE(create_folders(inbox));
  const TransactionJournal real = sample_journal(temp.path(), temp / "app");
  const std::filesystem::path workspace = path_from_text(real.workspace);
  ASSERT_TRUE(create_folders(workspace));
  write_text(journal_path(inbox), "an older journal");
  ASSERT_TRUE(write_journal(inbox, real));
  EXPECT_EQ(read_text(inbox / ".update-agent.journal"), format_transaction_journal(real));
  EXPECT_EQ(read_text(workspace / ".update-agent.journal"), format_transaction_journal(real));
  for (const std::filesystem::path& folder : {inbox, workspace}) {
    auto entries = list_directory(folder);
    ASSERT_TRUE(entries);
    // The inbox also holds the folder of the workspaces.
    std::erase_if(*entries, [](const DirEntry& entry) { return entry.status.is_directory; });
    EXPECT_EQ(entries->size(), 1u) << "no temporary file is left beside the journal in " << path_to_text(folder);
  }
  auto read = read_journal(inbox);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message);
  EXPECT_EQ(**read, real);

  ASSERT_TRUE(remove_journal(inbox));
  EXPECT_FALSE(path_exists(journal_path(inbox)));
  read = read_journal(inbox);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(remove_journal(inbox)) << "removing no journal succeeds";

  // Without its workspace the journal is not written at all: a copy would be missing.
  ASSERT_TRUE(remove_path(workspace));
  EXPECT_FALSE(write_journal(inbox, real));
  EXPECT_FALSE(path_exists(journal_path(inbox)));
  TransactionJournal nowhere = real;
  nowhere.workspace = "";
  Status written = write_journal(inbox, nowhere);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "the journal names no workspace folder: ");
  EXPECT_FALSE(path_exists(journal_path(inbox)));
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
// this user's own private workspace of the journal's transaction is accepted, wherever a path
// of the same shape may lie.
TEST(TransactionJournalTest, OnlyThisUsersOwnWorkspaceOfTheTransactionIsAccepted) {
  struct Paths {
    std::filesystem::path temp, app, workspaces, elsewhere;
  };
  const struct {
    std::string name;
    // Changes the journal, or what is on disk; returns the expected error, "" when accepted.
    std::function<std::string(TransactionJournal&, const Paths&)> change;
  } cases[] = {
      {"as written", [](TransactionJournal&, const Paths&) { return std::string(); }},
      {"finished", [](TransactionJournal& j, const Paths&) {
         j.phase = "finished";
         return std::string();
       }},
      // The journal lies in the app root's inbox: the app root it names is where it was then.
      {"another app root", [](TransactionJournal& j, const Paths& p) {
         j.app_root = path_to_text(p.elsewhere);
         return std::string();
       }},
      {"the workspace spelt another way", [](TransactionJournal& j, const Paths& p) {
         const std::filesystem::path other = p.workspaces / ".." / p.workspaces.filename() / j.transaction_id;
         EXPECT_TRUE(create_folders(other));
         j.workspace = path_to_text(other);
         j.backup = path_to_text(other / "backup");
         return std::string();
       }},
      {"an unknown phase", [](TransactionJournal& j, const Paths&) {
         j.phase = "done";
         return std::string("the journal names an unknown phase: done");
       }},
      {"a folder for a workspace", [](TransactionJournal& j, const Paths& p) {
         j.workspace = path_to_text(p.elsewhere);
         j.backup = path_to_text(p.elsewhere / "backup");
         return "the journal names a workspace this agent does not use: " + j.workspace;
       }},
      {"a workspace of the same name directly in the inbox", [](TransactionJournal& j, const Paths& p) {
         const std::filesystem::path planted = p.app / "updata" / j.transaction_id;
         EXPECT_TRUE(create_folders(planted / "backup"));
         j.workspace = path_to_text(planted);
         j.backup = path_to_text(planted / "backup");
         return "the journal names a workspace this agent does not use: " + j.workspace;
       }},
      {"another transaction's workspace", [](TransactionJournal& j, const Paths& p) {
         j.workspace = path_to_text(p.workspaces / "1700000000000-43");
         j.backup = j.workspace + "/backup";
         return "the journal names a workspace this agent does not use: " + j.workspace;
       }},
      {"a relative workspace", [](TransactionJournal& j, const Paths&) {
         j.workspace = "BrisvaneUpdate/" + j.transaction_id;
         j.backup = j.workspace + "/backup";
         return "the journal names a workspace this agent does not use: " + j.workspace;
       }},
      {"a backup outside the workspace", [](TransactionJournal& j, const Paths& p) {
         j.backup = path_to_text(p.elsewhere);
         return "the journal names a workspace this agent does not use: " + j.workspace;
       }},
      {"a transaction id that is a path", [](TransactionJournal& j, const Paths&) {
         j.transaction_id = "..";
         return "the journal names a workspace this agent does not use: " + j.workspace;
       }},
      {"a workspaces folder that is a link", [](TransactionJournal&, const Paths& p) {
         EXPECT_TRUE(create_folders(p.elsewhere));
         if (!testing::make_folder_link(p.elsewhere, p.workspaces)) return std::string();
         return "the folder " + path_to_text(p.workspaces) + " is a link";
       }},
      {"a workspace that is a link", [](TransactionJournal& j, const Paths& p) {
         EXPECT_TRUE(create_folders(p.elsewhere / "backup"));
         EXPECT_TRUE(open_private_folder(p.workspaces));
         if (!testing::make_folder_link(p.elsewhere, path_from_text(j.workspace))) return std::string();
         return "the folder " + j.workspace + " is a link";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const Paths paths{temp.path(), temp / "app", workspaces_folder_in(temp / "app" / "updata"), temp / "elsewhere"};
    ASSERT_TRUE(create_folders(paths.app / "updata"));
    TransactionJournal journal = sample_journal(temp.path(), paths.app);
    ASSERT_EQ(path_from_text(journal.workspace).parent_path(), paths.workspaces);
    const std::string error = c.change(journal, paths);
    Status checked = check_journal(journal, paths.workspaces);
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, error);
    }
  }
}

// A journal in the inbox may be damaged or deleted by anyone who may write there; the copy in
// the workspace is found by the app root it names, the latest transaction first.
TEST(TransactionJournalTest, TheCopyOfAnAppRootsJournalIsFoundInTheWorkspaces) {
  TempDir temp;
  const std::filesystem::path app = temp / "app";
  const std::filesystem::path workspaces = workspaces_folder_in(app / "updata");
  ASSERT_TRUE(create_folders(app / "updata"));
  ASSERT_TRUE(open_private_folder(workspaces));
  const auto leave = [&](std::string_view id, const std::filesystem::path& root) {
    const TransactionWorkspace workspace = make_workspace(app / "updata", temp / "state", id);
    EXPECT_TRUE(create_folders(workspace.backup_dir));
    const TransactionJournal journal = make_journal(JOURNAL_APPLYING, root, workspace, id, "2.0.0", root / "p.zip");
    write_text(journal_copy_path(workspace.root), format_transaction_journal(journal));
    return journal;
  };
  EXPECT_FALSE(find_journal_copy(workspaces, app).journal) << "none yet";
  (void)leave("1700000000000-1", app);
  const TransactionJournal latest = leave("1700000000005-2", app);
  (void)leave("1700000000009-3", temp / "another app");
  // A copy that names another workspace than its own folder is no copy of that transaction.
  TransactionJournal misplaced = leave("1700000000010-4", app);
  misplaced.transaction_id = "1700000000010-5";
  write_text(workspaces / "1700000000010-4" / ".update-agent.journal", format_transaction_journal(misplaced));
  // A backup whose copy cannot be read belongs to a transaction that cannot be told.
  ASSERT_TRUE(create_folders(workspaces / "1700000000011-6" / "backup"));
  write_text(workspaces / "1700000000011-6" / ".update-agent.journal", "{\"appRoot\": ");

  JournalCopySearch found = find_journal_copy(workspaces, app);
  ASSERT_TRUE(found.journal);
  EXPECT_EQ(*found.journal, latest);
  EXPECT_EQ(found.path, workspaces / "1700000000005-2" / ".update-agent.journal");
  EXPECT_EQ(found.unknown_backups, 1u);

  // Nothing is read from a workspaces folder that is not this user's own.
  TempDir other;
  std::error_code copied;
  std::filesystem::copy(workspaces, other / "copy", std::filesystem::copy_options::recursive, copied);
  ASSERT_FALSE(copied) << copied.message();
  ASSERT_TRUE(remove_path(workspaces));
  if (testing::make_folder_link(other / "copy", workspaces)) {
    found = find_journal_copy(workspaces, app);
    EXPECT_FALSE(found.journal);
    EXPECT_EQ(found.unknown_backups, 0u);
  }
}

}  // namespace
}  // namespace brisvane
