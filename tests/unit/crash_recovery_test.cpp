// An update interrupted at any moment: the agent stops dead at each checkpoint of its
// transaction (and once under a real kill), then runs again; the app root must then hold
// exactly the previous or exactly the new version, with no lock, journal or workspace left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/updater/agent_main.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "process_test_children.h"
#include "records/json_records.h"
#include "records/path_ops.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "support/update_run.h"
#include "transaction/backup.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::ScopedEnv;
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

bool under_wine() { return get_env("WINEPREFIX").has_value(); }

// An update run whose temporary folder is its own, so that no workspace can hide among
// other tests' ones.
class CrashRun : public UpdateRun {
 public:
  CrashRun()
      : tmpdir_("TMPDIR", path_to_text(temp_ / "tmp")),
        tmp_("TMP", path_to_text(temp_ / "tmp")),
        temp_env_("TEMP", path_to_text(temp_ / "tmp")) {
    EXPECT_TRUE(create_folders(temp_ / "tmp"));
  }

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
    auto entries = list_directory(temp_ / "tmp" / user_folder_name(WORKSPACES_FOLDER_NAME));
    return entries && !entries->empty();
  }

 private:
  TempDir temp_;
  ScopedEnv tmpdir_, tmp_, temp_env_;
};

// What the second run must leave, whatever the first one left.
void expect_clean_end(const CrashRun& run, const Tree& expected) {
  EXPECT_EQ(tree_of(run.app()), expected);
  // The lock is free: gone, or left by an agent that no longer runs (the next one removes it).
  const std::string lock = read_text(run.inbox() / ".update-agent.lock");
  if (lock != "<missing>") {
    auto record = parse_lock_record(lock);
    ASSERT_TRUE(record) << lock;
    EXPECT_FALSE(is_process_running(record->pid)) << lock;
  }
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
  const int step = under_wine() ? 3 : 1;
  for (const auto& scenario : scenarios) {
    std::vector<std::string> reached;
    for (int n = 1;; n += step) {
      CrashRun run;
      run.drop(run.package(scenario.startup));
      const std::optional<std::string> checkpoint = run.crash_at(n);
      if (!checkpoint) break;
      reached.push_back(*checkpoint);
      SCOPED_TRACE(scenario.startup + " run stopped at checkpoint " + std::to_string(n) + ": " + *checkpoint);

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
                         *checkpoint != "package extracted" && *checkpoint != "backup copied" &&
                         *checkpoint != "journal finished" && *checkpoint != "update completed" &&
                         *checkpoint != "restore finished";
      // (After "previous version restored" the restore simply runs once more.)
      EXPECT_EQ(at_recovery.has_value(), mixed);
      if (at_recovery) {
        EXPECT_EQ(*at_recovery, previous);
      }
      expect_clean_end(run, *scenario.final_tree);
      // Once the first run has installed or quarantined the package, the second finds none.
      if (*checkpoint != "update completed" && *checkpoint != "previous version restored" &&
          *checkpoint != "restore finished") {
        const std::string result = read_text(run.state().result_path());
        EXPECT_NE(result.find("\"status\": \"" + scenario.final_status + "\""), std::string::npos) << result;
      }
      const std::string log = run.state().log_messages();
      EXPECT_EQ(log.find("[recovery] ignoring"), std::string::npos) << log;
    }
    std::string names;
    for (const std::string& name : reached) names += name + "; ";
    std::cout << scenario.startup << ": " << names << "\n";
    // The checkpoints that matter most were among those reached.
    for (const char* name : {"journal applying", "file replaced", "new version started"}) {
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
    if (*checkpoint != "file replaced") continue;

    ASSERT_TRUE(delete_file(run.package_path()));
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.installed_version(), "1.0.0");
    ASSERT_FALSE(run.records().empty());
    EXPECT_EQ(run.statuses().back(), "rolled-back " + std::string(INTERRUPTED_UNDONE));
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
  const TransactionWorkspace workspace = make_workspace(temp_directory(), state_dir(), id);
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
      {"another app root",
       [](const CrashRun&, TransactionJournal& journal, const std::filesystem::path& victim) {
         journal.app_root = path_to_text(victim);
         return format_transaction_journal(journal);
       },
       "[recovery] ignoring the journal {journal}: the journal belongs to another app root: {victim}"},
      {"a workspace that is not one",
       [](const CrashRun&, TransactionJournal& journal, const std::filesystem::path& victim) {
         journal.workspace = path_to_text(victim);
         journal.backup = path_to_text(victim / "backup");
         return format_transaction_journal(journal);
       },
       "[recovery] ignoring the journal {journal}: the journal names a workspace this agent does not use: {victim}"},
      {"not a journal",
       [](const CrashRun&, TransactionJournal&, const std::filesystem::path&) { return std::string("{\"pid\": "); },
       "[recovery] ignoring the unreadable journal {journal}: "},
      {"a missing backup",
       [](const CrashRun&, TransactionJournal& journal, const std::filesystem::path&) {
         return format_transaction_journal(journal);
       },
       "[recovery] the backup of an interrupted update is missing: {backup}; its journal is kept in {journal}"},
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
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(read_text(victim / "backup" / "keep.txt"), "keep");
    EXPECT_EQ(run.installed_version(), "2.0.0");
    EXPECT_FALSE(path_exists(journal_file));
    EXPECT_EQ(run.statuses().back(), "success 更新成功");
  }
}

// A journal may be written by anyone who may write the inbox: a backup it names in a
// workspaces folder that is not this user's own (another user's, or a link to one) is never
// copied into the app root, nor is anything there deleted.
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
         return copy_tree(planted, folder, /*skip_inbox=*/false).has_value() && testing::give_to_another_user(folder);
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
    ASSERT_TRUE(backup_app_files(run.app(), planted / workspace.filename() / "backup"));
    write_text(planted / workspace.filename() / "backup" / "planted.exe", "someone else's program");
    if (!c.setup(folder, planted)) continue;
    const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
    write_text(journal_file, format_transaction_journal(journal));

    EXPECT_EQ(run.run(), 0);

    std::string reason = c.reason;
    reason.replace(reason.find("{folder}"), 8, path_to_text(folder));
    const std::string refused = "refusing the backup of an interrupted update " + journal.backup + ": " + reason +
                                "; its journal is kept in " + path_to_text(journal_file);
    EXPECT_NE(run.state().log_messages().find("[recovery] " + refused + "\n"), std::string::npos)
        << run.state().log_messages();
    EXPECT_EQ(run.statuses().front(), "failed 上次更新被中断，无法恢复旧版本: " + refused);
    EXPECT_EQ(tree_of(run.app()), before);
    EXPECT_EQ(read_text(planted / workspace.filename() / "backup" / "planted.exe"), "someone else's program");
    (void)remove_path(folder);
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
  ASSERT_TRUE(backup_app_files(run.app(), path_from_text(journal.backup)));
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
  testing::TestChild other_agent(testing::sleeper_args());
  TransactionJournal journal = left_journal(run, JOURNAL_APPLYING);
  journal.pid = other_agent.pid();
  const std::filesystem::path journal_file = run.inbox() / std::string(JOURNAL_FILE_NAME);
  write_text(journal_file, format_transaction_journal(journal));
  ASSERT_TRUE(testing::wait_until_running(other_agent.pid()));
  write_text(run.inbox() / ".update-agent.lock", format_lock_record(other_agent.pid(), wall_clock_seconds()));
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(read_text(journal_file), format_transaction_journal(journal));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_NE(run.state().log_messages().find("[skip] another update agent already owns this update"), std::string::npos);
}

// The real program, killed while it replaces files, then run again.
TEST(CrashRecoveryTest, AnAgentKilledWhileReplacingFilesIsUndoneByTheNextOne) {
  if (under_wine()) GTEST_SKIP() << "the kill test runs the Linux program";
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

}  // namespace
}  // namespace brisvane
