// An update interrupted at any moment: the agent stops dead at each checkpoint of its
// transaction (and once under a real kill), then runs again; the app root must then hold
// exactly the previous or exactly the new version, with no lock, journal or workspace left.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "records/update_result.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "support/update_run.h"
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

  // Runs the agent in a child process that stops dead at its `n`-th checkpoint. The name of
  // that checkpoint, or nothing when the run finished before it.
  std::optional<std::string> crash_at(int n) {
    const std::filesystem::path report = temp_ / "checkpoint.txt";
    (void)delete_file(report);
    ProcessSpec agent;
    agent.program = testing::built_program("tests", "brisvane_test_crashing_agent");
    agent.args = {std::to_string(n), path_to_text(report), "--app-dir", path_to_text(app()), "--launcher-exe",
                  std::string(testing::LAUNCHER)};
    auto ended = run_and_capture(agent);
    EXPECT_TRUE(ended) << ended.error().message;
    if (!ended || ended->exit_code != 86) return std::nullopt;
    return read_text(report);
  }

  bool workspaces_left() const {
    auto entries = list_directory(temp_ / "tmp" / std::string(WORKSPACES_FOLDER_NAME));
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
      // Between the journal's "applying" and "committed" the app root may be mixed: the next
      // agent restores the previous version and says so; elsewhere it has nothing to undo.
      const bool mixed = *checkpoint != "journal preparing" && *checkpoint != "app stopped" &&
                         *checkpoint != "package extracted" && *checkpoint != "backup copied" &&
                         *checkpoint != "journal committed" && *checkpoint != "update completed";
      // (After "previous version restored" the restore simply runs once more.)
      EXPECT_EQ(at_recovery.has_value(), mixed);
      if (at_recovery) {
        EXPECT_EQ(*at_recovery, previous);
      }
      expect_clean_end(run, *scenario.final_tree);
      // Once the first run has installed or quarantined the package, the second finds none.
      if (*checkpoint != "update completed" && *checkpoint != "previous version restored") {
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

}  // namespace
}  // namespace brisvane
