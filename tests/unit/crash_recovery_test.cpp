// An update interrupted at any moment: the agent stops dead at each checkpoint of its
// transaction (and once under a real kill), then runs again; the app root must then hold
// exactly the previous or exactly the new version, with no lock, journal or workspace left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/path_ops.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "process/update_lock.h"
#include "process_test_children.h"
#include "records/json_records.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "run/agent_main.h"
#include "sample_app/sample_app.h"
#include "support/package_builder.h"
#include "support/sample_app_layout.h"
#include "support/test_support.h"
#include "support/update_run.h"
#include "transaction/backup.h"
#include "transaction/left_in_place.h"
#include "transaction/rollback.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::running_under_wine;
using testing::short_options;
using testing::TempDir;
using testing::UpdateRun;
using testing::write_text;

constexpr std::string_view INTERRUPTED_UNDONE = "上次更新被中断，已经恢复旧版本";

// Every folder and file below `root` but the top-level inbox: relative path to "folder" or
// to the file's SHA-256.
using Tree = std::map<std::string, std::string>;

void add_tree(const std::filesystem::path& folder, const std::string& prefix, Tree& tree) {
  auto entries = list_directory(folder);
  ASSERT_TRUE(entries) << entries.error().message;
  for (const DirEntry& entry : *entries) {
    const std::string name = path_to_text(entry.name);
    if (prefix.empty() && name == "updata") continue;
    const std::string relative = prefix + name;
    if (entry.status.is_directory) {
      tree[relative] = "folder";
      add_tree(folder / entry.name, relative + "/", tree);
    } else {
      tree[relative] = testing::sha256_of(read_text(folder / entry.name));
    }
  }
}

Tree tree_of(const std::filesystem::path& root) {
  Tree tree;
  add_tree(root, "", tree);
  return tree;
}

// An update run that can stop the agent dead at a checkpoint. Its temporary folder is its own
// (as every UpdateRun's), so no workspace can hide among other tests' ones.
class CrashRun : public UpdateRun {
 public:

  // Runs the agent in a child process that stops dead at its `n`-th checkpoint (reporting its
  // name in a file first). The name of that checkpoint, or nothing when the run finished
  // before it.
  std::optional<std::string> crash_at(int n) {
    const std::filesystem::path report = temp_ / "checkpoint.txt";
    (void)delete_file(report);
    ProcessSpec agent;
    agent.program = testing::built_program("tests", "brisvane_test_crashing_agent");
    agent.args = {std::to_string(n), path_to_text(report), "--app-dir", path_to_text(app()), "--launcher-exe",
                  std::string(testing::LAUNCHER)};
    // Waited for by its pid rather than through a pipe of its output: a new version it started
    // inherits that output and runs on, as an installed app does.
    auto pid = start_detached(agent);
    EXPECT_TRUE(pid) << pid.error().message;
    if (!pid) return std::nullopt;
    EXPECT_TRUE(testing::wait_until_gone(*pid, 120000));
    if (!path_exists(report)) return std::nullopt;
    return read_text(report);
  }

  bool workspaces_left() const {
    auto entries = list_directory(workspaces_folder_in(inbox()));
    if (!entries) return false;
    for (const DirEntry& entry : *entries) {
      if (!testing::finished_workspace_kept_open(workspaces_folder_in(inbox()) / entry.name)) return true;
    }
    return false;
  }

 private:
  TempDir temp_;
};

// What the second run must leave, whatever the first one left.
void expect_clean_end(const CrashRun& run, const Tree& expected) {
  EXPECT_EQ(tree_of(run.app()), expected);
  // The lock is free: gone, or left by an agent that no longer runs (the system holds it no more).
  EXPECT_FALSE(update_lock_is_live(run.inbox()));
  EXPECT_FALSE(path_exists(run.inbox() / std::string(JOURNAL_FILE_NAME)));
  EXPECT_FALSE(run.workspaces_left());
}

// Each scenario crashes once at every checkpoint its run reaches, in turn. A new version
// that starts healthy is installed by the second run; one that fails its start is rolled
// back by it. Under Wine, where each run costs seconds, every third checkpoint is taken.
TEST(CrashRecoveryTest, ACrashAtAnyCheckpointEndsInThePreviousOrTheNewVersion) {
  Tree previous, installed;
  {
    CrashRun run;
    previous = tree_of(run.app());
    run.drop(run.package("healthy"));
    ASSERT_EQ(run.run(), 0);
    installed = tree_of(run.app());
    ASSERT_NE(previous, installed);
  }
  const struct {
    std::string startup;
    const Tree* final_tree;
    std::string final_status;
  } scenarios[] = {{"healthy", &installed, "success"}, {"failed", &previous, "rolled-back"}};
  const int step = running_under_wine() ? 3 : 1;
  // A delta package rebuilds the same new version from the installed one: from extraction on,
  // its run is a full package's, and so must be every crash's outcome.
  for (const bool delta : {false, true})
  for (const auto& scenario : scenarios) {
    std::vector<std::string> reached;
    for (int n = 1;; n += step) {
      CrashRun run;
      const testing::PackageSpec full = run.package(scenario.startup);
      run.drop(delta ? testing::make_delta_spec(full, run.app(), "1.0.0", std::nullopt) : full);
      const std::optional<std::string> checkpoint = run.crash_at(n);
      if (!checkpoint) break;
      reached.push_back(*checkpoint);
      SCOPED_TRACE(std::string(delta ? "delta, " : "") + scenario.startup + " run stopped at checkpoint " +
                   std::to_string(n) + ": " + *checkpoint);

      // The recovery's record is written once the previous version is whole again.
      std::optional<Tree> at_recovery;
      set_update_result_observer([&](const UpdateResult& result) {
        if (result.message == INTERRUPTED_UNDONE) at_recovery = tree_of(run.app());
      });
      EXPECT_EQ(run.run(), 0);
      set_update_result_observer(nullptr);
      // Between the journal's "applying" and "finished" the app root may be mixed: the next
      // agent restores the previous version and says so; elsewhere it has nothing to undo.
      const bool mixed = *checkpoint != "journal preparing" && *checkpoint != "app stopped" &&
                         *checkpoint != "package extracted" && *checkpoint != "backup taken" &&
                         *checkpoint != "journal finished" && *checkpoint != "update completed" &&
                         *checkpoint != "restore finished" && *checkpoint != "rollback recorded";
      // (After "previous version restored" the restore simply runs once more.)
      EXPECT_EQ(at_recovery.has_value(), mixed);
      if (at_recovery) {
        EXPECT_EQ(*at_recovery, previous);
      }
      expect_clean_end(run, *scenario.final_tree);
      // Once the first run has installed or quarantined the package, the second finds none.
      // Stopped right after the confirmation, the first run left the installed package in the
      // inbox: the second ends that update rather than installing it again (or, a delta whose
      // base is gone, refusing it).
      const std::string log = run.state().log_messages();
      const bool confirmed = *checkpoint == "journal finished";
      EXPECT_EQ(log.find("[recovery] the update to 2.0.0 was confirmed before the interruption; it is complete") !=
                    std::string::npos,
                confirmed)
          << log;
      if (confirmed) {
        EXPECT_FALSE(path_exists(run.package_path()));
        EXPECT_EQ(log.find("[done] update completed"), std::string::npos) << log;
      }
      if (*checkpoint != "update completed") {
        const std::string result = read_text(run.state().result_path());
        EXPECT_NE(result.find("\"status\": \"" + scenario.final_status + "\""), std::string::npos) << result;
      }
      // Stopped once its restore was complete, the rollback's own record is the last word.
      if (*checkpoint == "restore finished" || *checkpoint == "rollback recorded") {
        auto result = parse_update_result(read_text(run.state().result_path()));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, "rolled-back");
        EXPECT_EQ(result->message.rfind("更新失败，已经恢复旧版本: ", 0), 0u) << result->message;
        // The journal carried the outcome too.
        EXPECT_EQ(run.last_outcome(), "rolled-back-new-version-failed new app reported startup failure");
      }
      if (confirmed) {
        EXPECT_EQ(run.last_outcome(), "success the update to 2.0.0 was confirmed before the interruption; it is complete");
      }
      EXPECT_EQ(log.find("[recovery] ignoring"), std::string::npos) << log;
    }
    std::string names;
    for (const std::string& name : reached) names += name + "; ";
    std::cout << (delta ? "delta, " : "") << scenario.startup << ": " << names << "\n";
    // The checkpoints that matter most were among those reached.
    for (const char* name : {"journal applying", "file moved aside", "file renamed in", "new version started",
                             "file renamed back"}) {
      if (std::string_view(name) == "file renamed back" && scenario.final_status != "rolled-back") continue;
      if (step == 1) {
        EXPECT_NE(std::find(reached.begin(), reached.end(), name), reached.end()) << name;
      }
    }
  }
}

// With the interrupted update's package gone (removed by the user, or quarantined), the
// recovery's own record is the run's last word: the application learns that its update was
// undone, not that the inbox is empty. The restored app is started again all the same.
TEST(CrashRecoveryTest, ARecoveryWithNoPackageLeftEndsWithItsOwnRecord) {
  for (int n = 1; n < 40; ++n) {
    CrashRun run;
    run.drop(run.package("healthy"));
    const std::optional<std::string> checkpoint = run.crash_at(n);
    ASSERT_TRUE(checkpoint) << "the run ended before it replaced a file";
    if (*checkpoint != "file renamed in") continue;

    ASSERT_TRUE(delete_file(run.package_path()));
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.installed_version(), "1.0.0");
    ASSERT_FALSE(run.records().empty());
    EXPECT_EQ(run.statuses().back(), "rolled-back " + std::string(INTERRUPTED_UNDONE));
    EXPECT_EQ(run.last_outcome(), "interrupted-undone the interrupted update was undone");
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find("[fatal] updata does not contain a ZIP update package\n"), std::string::npos) << log;
    return;
  }
  FAIL() << "no run stopped while replacing files";
}

// The pid of a process that has ended.
std::uint32_t dead_pid() {
  testing::TestChild exited(testing::sleeper_args(1));
  const std::uint32_t pid = exited.pid();
  EXPECT_TRUE(testing::wait_until_gone(pid));
  return pid;
}

// A journal in the phase `phase`, as an agent that died would have left it for this app root.
TransactionJournal left_journal(const UpdateRun& run, std::string_view phase) {
  const std::string id = "1700000000000-" + std::to_string(dead_pid());
  const TransactionWorkspace workspace = make_workspace(run.inbox(), state_dir(), id);
  auto app_root = canonical_path(run.app());
  EXPECT_TRUE(app_root);
  TransactionJournal journal = make_journal(phase, *app_root, workspace, id, "2.0.0", run.package_path());
  journal.pid = static_cast<std::uint32_t>(std::stoul(id.substr(id.find('-') + 1)));
  return journal;
}

// Journals the next agent must not act on, or cannot complete: each is logged, nothing
// outside this agent's own workspaces is touched, and the waiting package is installed, which
// makes the app root whole again.
TEST(CrashRecoveryTest, JournalsThatCannotBeActedOn) {
  const struct {
    std::string name;
    std::function<std::string(const CrashRun&, TransactionJournal&, const std::filesystem::path&)> setup;
    std::string log_line;  // with {journal} for the journal's path, {victim} for a folder
  } cases[] = {
      {"a workspace that is not one",
       [](const CrashRun&, TransactionJournal& journal, const std::filesystem::path& victim) {
         journal.workspace = path_to_text(victim);
         journal.backup = path_to_text(victim / "backup");
         return format_transaction_journal(journal);
       },
       "[recovery] ignoring the journal {journal}: the journal names a workspace this agent does not use: {victim}; "
       "the journal is removed\n"},
      {"a workspace of the same name directly in the inbox",
       [](const CrashRun& run, TransactionJournal& journal, const std::filesystem::path&) {
         const std::filesystem::path planted = run.inbox() / journal.transaction_id;
         EXPECT_TRUE(take_backup(run.app(), planted / "backup", BackupScope{}));
         write_text(planted / "backup" / "planted.exe", "someone else's program");
         journal.workspace = path_to_text(planted);
         journal.backup = path_to_text(planted / "backup");
         return format_transaction_journal(journal);
       },
       "[recovery] ignoring the journal {journal}: the journal names a workspace this agent does not use: "
       "{workspace}; the journal is removed\n"},
      {"not a journal",
       [](const CrashRun&, TransactionJournal&, const std::filesystem::path&) { return std::string("{\"pid\": "); },
       "[recovery] ignoring the unreadable journal {journal}: " +
           parse_transaction_journal("{\"pid\": ").error().message + "; the journal is removed\n"},
      {"a missing backup",
       [](const CrashRun&, TransactionJournal& journal, const std::filesystem::path&) {
         return format_transaction_journal(journal);
       },
       "[recovery] the backup of an interrupted update is missing: {backup}; its journal is kept in {journal}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashRun run;
    run.drop(run.package("healthy"));
    // A folder the journal may name but the agent must never delete or copy from.
    TempDir elsewhere;
    const std::filesystem::path victim = elsewhere / "victim";
    write_text(victim / "backup" / "keep.txt", "keep");
    TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
    const std::string content = c.setup(run, journal, victim);
    const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
    write_text(journal_file, content);

    EXPECT_EQ(run.run(), 0);

    std::string line = c.log_line;
    auto substitute = [&line](std::string_view key, const std::string& value) {
      if (const std::size_t at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
    };
    substitute("{journal}", path_to_text(journal_file));
    substitute("{victim}", path_to_text(victim));
    substitute("{backup}", journal.backup);
    substitute("{workspace}", journal.workspace);
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(read_text(victim / "backup" / "keep.txt"), "keep");
    EXPECT_FALSE(path_exists(run.app() / "planted.exe"));
    EXPECT_EQ(run.installed_version(), "2.0.0");
    EXPECT_FALSE(path_exists(journal_file));
    EXPECT_EQ(run.statuses().back(), "success 更新成功");
  }
}

// A journal may be written by anyone who may write the inbox: a backup it names in a
// workspaces folder that is not this user's own (another user's, or a link to one) is never
// copied into the app root, nor is anything there deleted; the journal goes.
TEST(CrashRecoveryTest, ABackupOutsideThisUsersOwnFolderIsNeverRestored) {
  const struct {
    const char* name;
    // Makes the workspaces folder `folder` hold `planted` (a folder of the same layout) in a
    // way the agent must refuse; false where that cannot be done here.
    std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& planted)> setup;
    std::string reason;  // {folder} stands for the workspaces folder
  } cases[] = {
      {"a link to someone else's folder",
       [](const std::filesystem::path& folder, const std::filesystem::path& planted) {
         return testing::make_folder_link(planted, folder);
       },
       "the folder {folder} is a link"},
      {"another user's folder",
       [](const std::filesystem::path& folder, const std::filesystem::path& planted) {
         std::error_code copied;
         std::filesystem::copy(planted, folder, std::filesystem::copy_options::recursive, copied);
         return !copied && testing::give_to_another_user(folder);
       },
       "the folder {folder} belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashRun run;
    const Tree before = tree_of(run.app());
    TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
    const std::filesystem::path workspace = path_from_text(journal.workspace);
    const std::filesystem::path folder = workspace.parent_path();
    TempDir elsewhere;
    const std::filesystem::path planted = elsewhere / "planted";
    ASSERT_TRUE(take_backup(run.app(), planted / workspace.filename() / "backup", BackupScope{}));
    write_text(planted / workspace.filename() / "backup" / "planted.exe", "someone else's program");
    if (!c.setup(folder, planted)) continue;
    const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
    write_text(journal_file, format_transaction_journal(journal));
    const std::filesystem::path own = workspaces_folder_in(run.inbox());

    EXPECT_EQ(run.run(), 0);

    std::string reason = c.reason;
    reason.replace(reason.find("{folder}"), 8, path_to_text(folder));
    if (own != folder) reason = "the journal names a workspace this agent does not use: " + journal.workspace;
    EXPECT_NE(run.state().log_messages().find("[recovery] ignoring the journal " + path_to_text(journal_file) + ": " +
                                              reason + "; the journal is removed\n"),
              std::string::npos)
        << run.state().log_messages();
    EXPECT_FALSE(path_exists(journal_file));
    for (const std::string& status : run.statuses()) EXPECT_EQ(status.find("rolled-back"), std::string::npos);
    EXPECT_EQ(tree_of(run.app()), before);
    EXPECT_EQ(read_text(planted / workspace.filename() / "backup" / "planted.exe"), "someone else's program");
    (void)remove_path(folder);
  }
}

// An interrupted update of the app root, as the agent leaves it in the middle of replacing
// files: its backup, the journal's copy in the workspace, and a changed app root. The journal
// itself is for the caller to leave in the inbox.
TransactionJournal leave_half_applied(const CrashRun& run) {
  TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
  const std::filesystem::path workspace = path_from_text(journal.workspace);
  EXPECT_TRUE(create_folders(run.inbox()));
  EXPECT_TRUE(open_private_folder(workspace.parent_path()));
  EXPECT_TRUE(take_backup(run.app(), path_from_text(journal.backup), BackupScope{}));
  write_text(journal_copy_path(workspace), format_transaction_journal(journal));
  write_text(run.app() / "half-applied.dll", "a file of the new version");
  return journal;
}

// The journal in the inbox damaged, deleted or replaced (by anyone who may write there): the
// agent's own copy in its private workspace leads the recovery, so the half-applied app root
// is restored before the package is tried again, never backed up as it is. Without either,
// nothing is changed.
TEST(CrashRecoveryTest, AJournalLostFromTheInboxIsRecoveredFromItsCopy) {
  const std::string unreadable = "{\"pid\": ";
  const std::string unreadable_error = parse_transaction_journal(unreadable).error().message;
  const struct {
    std::string name;
    std::optional<std::string> inbox_journal;  // nothing: deleted
    bool copy_damaged;
    std::string log_line;  // {journal}, {copy}, {workspaces}
  } cases[] = {
      {"damaged", unreadable, false,
       "[recovery] the journal {journal} cannot be read: " + unreadable_error + "; using its copy {copy}\n"},
      {"deleted", std::nullopt, false, "[recovery] the journal {journal} is missing; using its copy {copy}\n"},
      {"replaced by one naming another folder", "planted", false,
       "[recovery] ignoring the journal {journal}: the journal names a workspace this agent does not use: {victim}; "
       "using its copy {copy}\n"},
      {"damaged, and its copy too", unreadable, true,
       "[recovery] the journal {journal} cannot be read: " + unreadable_error +
           "; no copy of it was found in {workspaces}, so nothing is changed and the backups there are kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashRun run;
    run.drop(run.package("healthy"));
    const TransactionJournal journal = leave_half_applied(run);
    const std::filesystem::path workspace = path_from_text(journal.workspace);
    const std::filesystem::path copy = journal_copy_path(workspace);
    if (c.copy_damaged) write_text(copy, unreadable);
    TempDir elsewhere;
    const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
    if (c.inbox_journal == "planted") {
      TransactionJournal planted = journal;
      planted.workspace = path_to_text(elsewhere.path());
      planted.backup = path_to_text(elsewhere / "backup");
      write_text(journal_file, format_transaction_journal(planted));
    } else if (c.inbox_journal) {
      write_text(journal_file, *c.inbox_journal);
    }
    const Tree half_applied = tree_of(run.app());

    EXPECT_EQ(run.run(), 0);

    std::string line = c.log_line;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{journal}", path_to_text(journal_file)}, {"{copy}", path_to_text(copy)},
          {"{workspaces}", path_to_text(workspace.parent_path())}, {"{victim}", path_to_text(elsewhere.path())}}) {
      if (const std::size_t at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
    }
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const std::vector<std::string> statuses = run.statuses();
    ASSERT_FALSE(statuses.empty());
    if (c.copy_damaged) {
      const std::string reason = line.substr(std::string("[recovery] ").size(), line.size() - 12);
      EXPECT_EQ(statuses.back(), "failed 上次更新被中断，无法恢复旧版本: " + reason);
      EXPECT_EQ(run.last_outcome(), "interrupted-cannot-restore " + reason);
      EXPECT_EQ(tree_of(run.app()), half_applied);
      EXPECT_TRUE(is_folder(path_from_text(journal.backup)));
      EXPECT_EQ(read_text(journal_file), unreadable);
      EXPECT_TRUE(path_exists(run.package_path()));
      continue;
    }
    // Restored first (the file the interrupted update had added is gone), then updated.
    EXPECT_EQ(statuses.front(), "rolled-back " + std::string(INTERRUPTED_UNDONE));
    EXPECT_FALSE(path_exists(run.app() / "half-applied.dll"));
    EXPECT_EQ(run.installed_version(), "2.0.0");
    EXPECT_EQ(statuses.back(), "success 更新成功");
    EXPECT_FALSE(path_exists(journal_file));
    EXPECT_FALSE(run.workspaces_left());
  }
}

// A damaged backup record never blocks the recovery: the backup's files are put back, nothing
// is removed, the record says so, and the waiting package is tried.
TEST(CrashRecoveryTest, ADamagedBackupRecordIsReportedAndTheRunGoesOn) {
  CrashRun run;
  run.drop(run.package("healthy"));
  const TransactionJournal journal = leave_half_applied(run);
  const std::filesystem::path backup = path_from_text(journal.backup);
  write_text(backup_record_path(backup), "D - \"app");
  const std::string damaged = read_backup_record(backup).error().message;
  write_text(run.inbox() / std::string(JOURNAL_FILE_NAME), format_transaction_journal(journal));

  EXPECT_EQ(run.run(), 0);
  const std::vector<std::string> statuses = run.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "rolled-back 上次更新被中断，已经恢复旧版本，但未删除更新添加的文件: " + damaged);
  ASSERT_FALSE(run.outcomes().empty());
  EXPECT_EQ(run.outcomes().front(), "interrupted-undone-added-files-kept the interrupted update was undone, but the "
                                    "files it added were not removed: " + damaged);
  EXPECT_NE(run.state().log_messages().find("[rollback] " + damaged +
                                            "; the backup's files are put back and nothing else is removed\n"),
            std::string::npos);
  EXPECT_EQ(statuses.back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
}

// The journal in this app root's inbox is this app root's, also when the app was moved or its
// drive given another letter after the crash: it is acted on, and the old path logged.
TEST(CrashRecoveryTest, AJournalOfTheAppRootsEarlierPathIsActedOn) {
  CrashRun run;
  const Tree previous = tree_of(run.app());
  TransactionJournal journal = leave_half_applied(run);
  TempDir elsewhere;
  journal.app_root = path_to_text(elsewhere / "Brisvane");
  write_text(journal_copy_path(path_from_text(journal.workspace)), format_transaction_journal(journal));
  write_text(run.inbox() / std::string(JOURNAL_FILE_NAME), format_transaction_journal(journal));

  EXPECT_EQ(run.run(), 0);
  auto app_root = canonical_path(run.app());
  ASSERT_TRUE(app_root);
  EXPECT_NE(run.state().log_messages().find("[recovery] the journal names the app root " + journal.app_root +
                                            "; it is now " + path_to_text(*app_root) + "\n"),
            std::string::npos)
      << run.state().log_messages();
  EXPECT_EQ(tree_of(run.app()), previous);
  EXPECT_EQ(run.statuses().back(), "rolled-back " + std::string(INTERRUPTED_UNDONE));
}

// Runs killed before their first journal leave an empty workspace; a journal write killed on
// the way leaves its temporary file. The next run removes those of agents that no longer run,
// and nothing of an agent that runs or of a workspace that holds anything more.
TEST(CrashRecoveryTest, LeftoversOfKilledRunsAreRemoved) {
  CrashRun run;
  testing::TestChild live(testing::sleeper_args());
  ASSERT_TRUE(testing::wait_until_running(live.pid()));
  const std::uint32_t dead = dead_pid();
  const std::optional<std::filesystem::path> workspaces = workspaces_folder_in(run.inbox());
  ASSERT_TRUE(create_folders(run.inbox()));
  ASSERT_TRUE(open_private_folder(*workspaces));
  const auto workspace = [&](std::uint32_t pid, std::string_view millis) {
    const std::filesystem::path folder = *workspaces / (std::string(millis) + "-" + std::to_string(pid));
    EXPECT_TRUE(create_folders(folder / "extract"));
    return folder;
  };
  const auto temporary = [&](std::uint32_t pid) {
    const std::filesystem::path file = run.inbox() / (std::string(JOURNAL_FILE_NAME) + ".tmp-" + std::to_string(pid));
    write_text(file, "{\"appRoot\": ");
    return file;
  };
  const std::filesystem::path dead_workspace = workspace(dead, "1700000000000");
  const std::filesystem::path dead_temporary = temporary(dead);
  const std::filesystem::path live_workspace = workspace(live.pid(), "1700000000001");
  const std::filesystem::path live_temporary = temporary(live.pid());
  const std::filesystem::path full_workspace = workspace(dead, "1700000000002");
  write_text(full_workspace / "extract" / "file.txt", "extracted");
  // A transaction that ended for good, whose backup stayed while the app held a file of it
  // open, goes; one that records a rollback is the recovery's to report, and stays here.
  const auto finished = [&](std::string_view millis, std::optional<std::string> rolled_back) {
    const std::filesystem::path folder = workspace(dead, millis);
    write_text(folder / "backup" / "sample-app.dat", "held by the app");
    TransactionJournal journal = left_journal(run, JOURNAL_FINISHED);
    journal.rolled_back = std::move(rolled_back);
    write_text(journal_copy_path(folder), format_transaction_journal(journal));
    return folder;
  };
  const std::filesystem::path finished_workspace = finished("1700000000003", std::nullopt);
  const std::filesystem::path rolled_back_workspace = finished("1700000000004", "更新失败，已经恢复旧版本: x");

  EXPECT_EQ(run.run(), 0);
  const std::string log = run.state().log_messages();
  EXPECT_FALSE(path_exists(finished_workspace));
  EXPECT_NE(log.find("[cleanup] removed " + path_to_text(finished_workspace) + ", the workspace of a finished transaction\n"),
            std::string::npos)
      << log;
  for (const std::filesystem::path& gone : {dead_workspace, dead_temporary}) {
    EXPECT_FALSE(path_exists(gone)) << path_to_text(gone);
    EXPECT_NE(log.find("[cleanup] removed " + path_to_text(gone) + ", left by the agent " + std::to_string(dead) +
                       " that no longer runs\n"),
              std::string::npos)
        << log;
  }
  for (const std::filesystem::path& kept : {live_workspace, live_temporary, full_workspace, rolled_back_workspace}) {
    EXPECT_TRUE(path_exists(kept)) << path_to_text(kept);
  }
}

// Without its backup an interrupted update cannot be undone, and with no package to install
// the failure is the run's record; but it never blocks a later update.
TEST(CrashRecoveryTest, AMissingBackupNeverBlocksTheNextPackage) {
  CrashRun run;
  TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
  const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
  write_text(journal_file, format_transaction_journal(journal));
  const std::string missing =
      "the backup of an interrupted update is missing: " + journal.backup + "; its journal is kept in " + path_to_text(journal_file);

  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "failed 上次更新被中断，无法恢复旧版本: " + missing);
  EXPECT_EQ(run.last_outcome(), "interrupted-cannot-restore " + missing);
  EXPECT_EQ(run.records().back().transaction_id, journal.transaction_id);
  EXPECT_TRUE(path_exists(journal_file));

  run.drop(run.package("healthy"));
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_FALSE(path_exists(journal_file));
}

// An agent killed after it moved its own running program aside leaves the copy behind; the
// recovery removes it with the restore, as the end of a normal run does.
TEST(CrashRecoveryTest, TheRecoveryRemovesAMovedAsideAgent) {
  CrashRun run;
  TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
  ASSERT_TRUE(create_folders(run.inbox()));
  ASSERT_TRUE(open_private_folder(workspaces_folder_in(run.inbox())));
  ASSERT_TRUE(take_backup(run.app(), path_from_text(journal.backup), BackupScope{}));
  write_text(run.app() / "brisvane-updater.exe.brisvane-old-4321", "the killed agent's program");
  write_text(run.inbox() / std::string(JOURNAL_FILE_NAME), format_transaction_journal(journal));
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().front(), "rolled-back " + std::string(INTERRUPTED_UNDONE));
  EXPECT_FALSE(path_exists(run.app() / "brisvane-updater.exe.brisvane-old-4321"));
}

// A journal whose agent still holds the lock belongs to work in progress: left alone.
TEST(CrashRecoveryTest, AJournalUnderALiveLockIsLeftToItsAgent) {
  CrashRun run;
  run.drop(run.package("healthy"));
  testing::LockHolder other_agent(run.inbox(), run.inbox().parent_path().parent_path() / "holder-ready");
  TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
  journal.pid = other_agent.pid();
  const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
  write_text(journal_file, format_transaction_journal(journal));
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(read_text(journal_file), format_transaction_journal(journal));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_NE(run.state().log_messages().find("[skip] another update agent already owns this update"), std::string::npos);
}

// The real program, killed while it replaces files, then run again.
TEST(CrashRecoveryTest, AnAgentKilledWhileReplacingFilesIsUndoneByTheNextOne) {
  if (running_under_wine()) GTEST_SKIP() << "the kill test runs the Linux program";
  CrashRun run;
  const Tree previous = tree_of(run.app());
  // Enough files that replacing them takes a while.
  testing::PackageSpec package_spec = run.package("healthy");
  for (int i = 0; i < 1000; ++i) {
    package_spec.files.push_back({"bulk/file-" + std::to_string(i) + ".bin", std::string(8192, static_cast<char>('a' + i % 26))});
  }
  package_spec.manifest = testing::make_manifest("2.0.0", package_spec.files);
  package_spec.manifest.entry_exe = std::string(testing::LAUNCHER);
  run.drop(package_spec);

  ProcessSpec agent;
  agent.program = testing::built_program("src", "brisvane-updater");
  agent.args = {"--app-dir", path_to_text(run.app())};
  auto pid = start_detached(agent);
  ASSERT_TRUE(pid) << pid.error().message;
  const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
  // The kill comes once the first new file is in place, while the others are being replaced.
  const std::uint64_t deadline = monotonic_millis() + 60000;
  bool replacing = false;
  while (!replacing && monotonic_millis() < deadline && is_process_running(*pid)) {
    replacing = path_exists(run.app() / "bulk");
    if (!replacing) sleep_millis(1);
  }
  ASSERT_TRUE(replacing) << run.state().log_messages();
  end_process(*pid, /*with_descendants=*/false);
  ASSERT_TRUE(testing::wait_until_gone(*pid));
  const Tree left = tree_of(run.app());
  EXPECT_NE(left, previous) << "the kill came before any file was replaced";

  std::optional<Tree> at_recovery;
  set_update_result_observer([&](const UpdateResult& result) {
    if (result.message == INTERRUPTED_UNDONE) at_recovery = tree_of(run.app());
  });
  EXPECT_EQ(run.run(), 0);
  set_update_result_observer(nullptr);
  ASSERT_TRUE(at_recovery) << run.state().log_messages();
  EXPECT_EQ(*at_recovery, previous);
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_EQ(read_text(run.app() / "bulk" / "file-999.bin"), std::string(8192, static_cast<char>('a' + 999 % 26)));
  EXPECT_FALSE(path_exists(journal_file));
  EXPECT_FALSE(run.workspaces_left());
}


// ---------------------------------------------------------------------------------------------
// Kills at random moments. The real agent (the Linux program, installed in the app root as the
// app's own agent) runs an update of an app root with a few hundred files and is killed with
// SIGKILL after a random delay, in the middle of an update or of a rollback; in some trials the
// next agent, recovering, is killed too. After every kill the launcher, the agent and what the
// launcher needs to start are in place; then the launcher is started as a user would start it,
// it starts the agent, and the app root ends as the previous or the new version.

// A sanitized build runs the agent several times slower: it takes a few trials, for the
// sanitizers' sake, and leaves the many to the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

// A number from the environment, for running many more trials by hand.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const std::optional<std::string> text = get_env(name);
  if (!text || text->empty()) return fallback;
  return std::stoull(*text);
}

// The paths where two trees differ, for a message.
std::string differences(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [path, content] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != content) out += path + " ";
  }
  for (const auto& [path, content] : b) {
    if (!a.contains(path)) out += path + "(missing) ";
  }
  return out;
}

class KillRun : public CrashRun {
 public:
  explicit KillRun(const std::string& startup) {
    agent_bytes_ = read_text(testing::built_program("src", "brisvane-updater"));
    std::vector<testing::PackageFile> bulk_old, bulk_new;
    for (int i = 0; i < 150; ++i) {
      const std::string name = "bulk/file-" + std::to_string(i) + ".bin";
      bulk_old.push_back({name, std::string(4096, 'o') + std::to_string(i)});
      bulk_new.push_back({name, std::string(4096, 'n') + std::to_string(i)});
    }
    for (const testing::PackageFile& file : bulk_old) write_text(app() / file.path, file.content);
    install_agent();
    testing::PackageSpec package_spec = package(startup);
    package_spec.files.insert(package_spec.files.end(), bulk_new.begin(), bulk_new.end());
    for (testing::PackageFile& file : package_spec.files) {
      if (file.path == testing::AGENT) file.content = agent_bytes_;
    }
    // The inventory follows the files; the rest of the manifest stays as package() made it.
    package_spec.manifest.files = testing::make_manifest("2.0.0", package_spec.files).files;
    package_spec.executables.push_back(std::string(testing::AGENT));
    drop(package_spec);
  }

  // Starts the app root's own agent as the application would, without waiting.
  std::uint32_t start_agent() {
    ProcessSpec agent;
    agent.program = app() / std::string(testing::AGENT);
    agent.args = {"--app-dir", path_to_text(app()), "--launcher-exe", std::string(testing::LAUNCHER)};
    agent.working_dir = app();
    auto pid = start_detached(agent);
    EXPECT_TRUE(pid) << pid.error().message;
    return pid ? *pid : 0;
  }

  // The agent's run, killed after `delay_ms`; true when the kill came before it ended.
  bool run_and_kill(std::uint64_t delay_ms) {
    const std::uint32_t pid = start_agent();
    if (pid == 0) return false;
    const std::uint64_t deadline = monotonic_millis() + delay_ms;
    while (monotonic_millis() < deadline && is_process_running(pid)) sleep_millis(1);
    const bool killed = is_process_running(pid);
    end_process(pid, /*with_descendants=*/false);
    EXPECT_TRUE(testing::wait_until_gone(pid, 60000));
    return killed;
  }

  // How long one whole run of the agent takes here.
  std::uint64_t timed_run() {
    const std::uint64_t start = monotonic_millis();
    const std::uint32_t pid = start_agent();
    EXPECT_TRUE(testing::wait_until_gone(pid, 120000));
    return monotonic_millis() - start;
  }

  // What a user needs to start the app, and what the app needs to start the agent: the
  // launcher, its plugin library, the marker that names the agent, and the agent. Each must
  // be whole (the bytes of one of the two versions) and the programs executable.
  void expect_startable(const std::string& when) {
    SCOPED_TRACE(when);
    const std::filesystem::path launcher = app() / std::string(testing::LAUNCHER);
    const std::filesystem::path agent = app() / std::string(testing::AGENT);
    EXPECT_EQ(read_text(launcher), launcher_bytes());
    EXPECT_EQ(read_text(agent), agent_bytes_);
    for (const std::filesystem::path& program : {launcher, agent}) {
      auto bits = permission_bits(program);
      EXPECT_TRUE(bits && *bits && (**bits & 0100) != 0) << path_to_text(program);
    }
    EXPECT_TRUE(parse_product_marker(read_text(app() / "app-product.json"))) << "the marker";
    EXPECT_TRUE(is_file(app() / sample_plugin_name())) << "the plugin library";
  }

  // Starts the launcher as a user does. When an update or its journal waits, it starts the
  // agent and exits; that agent is waited for. True when it started an agent; false when it
  // runs on as the app, with nothing to do.
  bool start_app_as_user() {
    const std::size_t seen = read_log().size();
    ProcessSpec launch;
    launch.program = app() / std::string(testing::LAUNCHER);
    launch.working_dir = app();
    auto pid = start_detached(launch);
    EXPECT_TRUE(pid) << pid.error().message;
    if (!pid) return false;
    const std::string started = "started the update agent (pid ";
    const std::uint64_t deadline = monotonic_millis() + 20000;
    for (;;) {
      const std::string log = read_log();
      const std::string fresh = log.size() > seen ? log.substr(seen) : "";
      if (const std::size_t at = fresh.find(started); at != std::string::npos) {
        const auto agent = static_cast<std::uint32_t>(std::stoul(fresh.substr(at + started.size())));
        EXPECT_TRUE(testing::wait_until_gone(agent, 120000));
        return true;
      }
      if (fresh.find(" runs on for ") != std::string::npos) return false;
      if (monotonic_millis() > deadline) {
        ADD_FAILURE() << "the launcher neither started the agent nor ran on: " << fresh;
        return false;
      }
      sleep_millis(20);
    }
  }

 private:
  static std::string read_log() {
    const std::string log = read_text(sample_app_log_path());
    return log == "<missing>" ? "" : log;
  }
  void install_agent() {
    write_text(app() / std::string(testing::AGENT), agent_bytes_);
    EXPECT_TRUE(set_permissions(app() / std::string(testing::AGENT), 0755));
  }
  static std::string launcher_bytes() { return read_text(testing::sample_app_program()); }
  static std::filesystem::path sample_plugin_name() { return path_from_text(testing::sample_plugin_name()); }

  std::string agent_bytes_;
};

TEST(CrashRecoveryTest, KillsAtRandomMomentsAlwaysLeaveAnAppThatStartsAndComesBack) {
  if (running_under_wine()) GTEST_SKIP() << "the kill test runs the Linux program";
  const std::uint64_t seed = env_number("BRISVANE_KILL_SEED", 20261214);
  const std::uint64_t trials = env_number("BRISVANE_KILL_TRIALS", SANITIZED_BUILD ? 4 : 10);
  std::mt19937_64 random(seed);

  // The versions, and how long an uninterrupted run takes, per kind of update.
  struct Scenario {
    std::string startup;
    Tree previous, installed;
    std::uint64_t run_ms = 0;
  };
  std::vector<Scenario> scenarios = {{"healthy", {}, {}, 0}, {"failed", {}, {}, 0}};
  for (Scenario& scenario : scenarios) {
    KillRun run(scenario.startup);
    scenario.previous = tree_of(run.app());
    scenario.run_ms = run.timed_run();
    scenario.installed = tree_of(run.app());
  }

  std::map<std::string, int> outcomes;
  for (std::uint64_t trial = 0; trial < trials; ++trial) {
    const Scenario& scenario = scenarios[trial % scenarios.size()];
    const std::uint64_t first_kill = random() % (scenario.run_ms + 1);
    const bool kill_recovery = random() % 2 == 0;
    const std::uint64_t second_kill = random() % (scenario.run_ms + 1);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + " (" +
                 scenario.startup + "): kills after " + std::to_string(first_kill) + " ms" +
                 (kill_recovery ? " and " + std::to_string(second_kill) + " ms" : ""));
    KillRun run(scenario.startup);
    bool killed = run.run_and_kill(first_kill);
    run.expect_startable("after the first kill");
    if (kill_recovery) {
      killed = run.run_and_kill(second_kill) || killed;
      run.expect_startable("after the kill of the next agent");
    }
    const bool interrupted = path_exists(run.inbox() / std::string(JOURNAL_FILE_NAME));
    const bool agent_started = run.start_app_as_user();
    const Tree end = tree_of(run.app());
    const bool previous = end == scenario.previous;
    EXPECT_TRUE(previous || end == scenario.installed)
        << "the app root is neither version; it differs from the previous one in " << differences(end, scenario.previous)
        << "and from the new one in " << differences(end, scenario.installed) << run.state().log_messages();
    EXPECT_FALSE(path_exists(run.inbox() / std::string(JOURNAL_FILE_NAME)));
    // An interrupted update always brings the agent back through the app.
    if (interrupted) {
      EXPECT_TRUE(agent_started);
    }
    outcomes[std::string(killed ? "killed" : "finished") + (interrupted ? " mid-transaction" : "") + ", ended " +
             (previous ? "old" : "new")]++;
  }
  std::cout << "seed " << seed << ", " << trials << " trials, whole runs of " << scenarios[0].run_ms << " ms ("
            << scenarios[0].startup << ") and " << scenarios[1].run_ms << " ms (" << scenarios[1].startup << "):";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " x" << count << ";";
  std::cout << "\n";
}

}  // namespace
}  // namespace brisvane
