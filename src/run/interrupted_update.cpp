// Recovery at the start of a run from the journal an interrupted transaction left behind.
#include "run/interrupted_update.h"

#include <optional>
#include <string>

#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/inbox.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process/app_sweep.h"
#include "process/update_lock.h"
#include "records/agent_log.h"
#include "records/health_file.h"
#include "records/work_folder.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "run/run_start.h"
#include "transaction/apply_update.h"
#include "transaction/killed_run_leftovers.h"
#include "transaction/completion.h"
#include "transaction/rollback.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

// The record of an interrupted update that was undone.
constexpr std::string_view INTERRUPTED_UNDONE = "上次更新被中断，已经恢复旧版本";

// Whether two paths name the same place once resolved.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  return lies_within(a, b) && lies_within(b, a);
}

// What the recovery acts on: the journal, or why nothing may be changed.
struct FoundJournal {
  std::optional<TransactionJournal> journal;
  // Set when the inbox's journal cannot be read and no copy of it can be found while
  // workspaces hold backups of transactions that cannot be told: any of them may be what
  // makes the app root whole, so nothing is changed.
  std::optional<std::string> stuck;
};

// The journal this agent may act on, found under the lock: the inbox's when it can be read and
// checked (its copy in the workspace when that is further on), else the copy found in this
// user's workspaces. A journal that is refused, or cannot be read while nothing could need it,
// is logged and removed.
FoundJournal find_journal(const std::filesystem::path& inbox, const std::filesystem::path& app_root,
                          const std::filesystem::path& workspaces) {
  const std::string where = path_to_text(journal_path(inbox));
  Result<std::optional<TransactionJournal>> read = read_journal(inbox);
  std::string trouble;  // why the inbox's journal is not the one acted on
  if (!read) {
    trouble = "the journal " + where + " cannot be read: " + read.error().message;
  } else if (!*read) {
    trouble = "the journal " + where + " is missing";
  } else {
    Status checked = check_journal(**read, workspaces);
    if (checked) {
      TransactionJournal journal = std::move(**read);
      // The copy is written first, so it is never behind the journal in the inbox.
      Result<std::optional<TransactionJournal>> copy =
          read_journal_file(journal_copy_path(path_from_text(journal.workspace)));
      if (copy && *copy && (*copy)->transaction_id == journal.transaction_id && check_journal(**copy, workspaces)) {
        journal = std::move(**copy);
      }
      return FoundJournal{std::move(journal), std::nullopt};
    }
    trouble = "ignoring the journal " + where + ": " + checked.error().message;
  }
  const JournalCopySearch search = find_journal_copy(workspaces, app_root);
  if (search.journal) {
    append_log("[recovery] " + trouble + "; using its copy " + path_to_text(search.path));
    return FoundJournal{search.journal, std::nullopt};
  }
  if (read && !*read) return {};
  if (read || search.unknown_backups == 0) {
    // Refused, or unreadable with no backup anywhere that it could lead to: it can only
    // mislead a later run.
    append_log("[recovery] " + (read ? trouble : "ignoring the unreadable journal " + where + ": " + read.error().message) +
               "; the journal is removed");
    (void)remove_journal(inbox);
    return {};
  }
  return FoundJournal{std::nullopt, trouble + "; no copy of it was found in " + path_to_text(workspaces) +
                                        ", so nothing is changed and the backups there are kept"};
}

// Records the transaction's outcome under its own id, with its version and package.
void record(const TransactionJournal& journal, std::string_view stage, const std::string& message,
            const UpdateOutcome& outcome) {
  write_update_result(journal.transaction_id, stage, message, journal.version, path_from_text(journal.package),
                      outcome);
}

// The outcome a rollback's journal carries; a journal of an earlier agent names none.
UpdateOutcome rolled_back_outcome(const TransactionJournal& journal) {
  if (!journal.rolled_back_reason || !journal.rolled_back_detail) return {OutcomeReason::UNKNOWN, ""};
  return {*journal.rolled_back_reason, *journal.rolled_back_detail};
}

// The agent that died may have moved its running program aside ("{name}.brisvane-old-{pid}")
// before it was killed; the restored marker names the agent whose copies those are.
void remove_moved_aside_agent(const std::filesystem::path& app_dir) {
  Result<ProductMarker> marker = read_app_marker(app_dir);
  if (!marker) return;
  UpdateManifest agent_only;
  agent_only.updater_exe = marker->updater_exe;
  remove_moved_aside_images(app_dir, agent_only);
}

// Whether the journal is that of an update whose new version confirmed its start before the
// agent was interrupted: "finished", the version it installed in the app root, and its
// health file saying that version started healthy. A restore also ends "finished", but
// leaves the previous version, or a health file without that confirmation.
bool confirmed_before_interruption(const std::filesystem::path& app_dir, const TransactionJournal& journal,
                                   const std::filesystem::path& health_file) {
  if (journal.phase != JOURNAL_FINISHED) return false;
  Result<ProductMarker> marker = read_app_marker(app_dir);
  if (!marker || marker->version != journal.version) return false;
  Result<HealthRecord> health = read_health_record(health_file);
  return health && health->status == "healthy" && health->version == journal.version;
}

// Ends what the interrupted run left of a confirmed update: its package, still in the inbox,
// is installed and goes (it would otherwise be installed again, or, a delta whose base is gone,
// refused), and the record says the update succeeded. Only a package directly in the inbox is
// touched. The installed build is recorded and superseded packages go, as after any update.
void finish_confirmed_update(const std::filesystem::path& app_dir, const std::filesystem::path& inbox,
                             const TransactionJournal& journal) {
  const std::filesystem::path named = path_from_text(journal.package);
  const std::filesystem::path package = inbox / named.filename();
  Result<FileIdentity> named_folder = file_identity(named.parent_path());
  Result<FileIdentity> inbox_folder = file_identity(inbox);
  if (!named.filename().empty() && named_folder && inbox_folder && *named_folder == *inbox_folder &&
      is_file(package)) {
    delete_installed_package(package);
  }
  if (Result<ProductMarker> marker = read_app_marker(app_dir); marker) {
    complete_recovered_update(inbox, *marker, journal);
  }
  const std::string completed = "the update to " + journal.version + " was confirmed before the interruption; it is complete";
  append_log("[recovery] " + completed);
  record(journal, UpdateStage::SUCCESS, "更新成功", UpdateOutcome{OutcomeReason::SUCCESS, completed});
}

TransactionJournal finished(TransactionJournal journal) {
  journal.phase = std::string(JOURNAL_FINISHED);
  return journal;
}

// True when the transaction's outcome was recorded (the app root restored, or a confirmed update
// completed); false when only a workspace was left to clear.
Result<bool> undo(const AgentArgs& args, const TransactionJournal& journal, const AgentTimings& timings) {
  const std::filesystem::path& inbox = *args.inbox;
  // The workspace is reached through its folder held open, so that what is restored is the
  // folder that check_journal accepted, whatever an inbox writer renames meanwhile.
  Result<std::shared_ptr<const HeldFolder>> held = hold_workspaces_folder(inbox);
  const TransactionWorkspace named = make_workspace(inbox, state_dir(), journal.transaction_id,
                                                    held ? *held : std::shared_ptr<const HeldFolder>());
  const std::filesystem::path& workspace = named.root;
  const std::filesystem::path& backup = named.backup_dir;
  const std::filesystem::path& health_file = named.health_file;
  append_log("[recovery] found the journal of interrupted transaction " + journal.transaction_id +
             " (" + journal.phase + ")");

  if (journal.phase != JOURNAL_APPLYING) {
    // The app root was not changed yet, or holds a whole version for good: only the
    // workspace, and programs moved aside, are left over.
    const bool confirmed = confirmed_before_interruption(*args.app_dir, journal, health_file);
    // A confirmed update is completed (its build recorded, its package removed) while the journal
    // and the health file still lead here: an agent stopped in the middle of it is followed by
    // one that completes it again.
    if (confirmed) finish_confirmed_update(*args.app_dir, inbox, journal);
    remove_moved_aside_agent(*args.app_dir);
    const bool had_workspace = path_exists(workspace);
    // A transaction over for good keeps its journal's copy while a file of its backup is held
    // open (Windows, the new version running): a later run removes what is left.
    if (journal.phase == JOURNAL_FINISHED && !journal.rolled_back) {
      (void)remove_finished_workspace(workspace);
    } else {
      (void)remove_path(workspace);
    }
    // A rollback's health file stays to show why the new version failed.
    if (!journal.rolled_back) (void)delete_file(health_file);
    RETURN_IF_ERROR(remove_journal(inbox));
    if (had_workspace) {
      append_log("[recovery] removed the workspace of the interrupted transaction " + journal.workspace);
    }
    if (journal.phase == JOURNAL_FINISHED && journal.rolled_back) {
      // The agent had restored the previous version and was stopped before its record.
      record(journal, UpdateStage::ROLLED_BACK, *journal.rolled_back, rolled_back_outcome(journal));
      return true;
    }
    return confirmed;
  }

  if (!is_folder(backup)) {
    const std::string error = "the backup of an interrupted update is missing: " + journal.backup +
                              "; its journal is kept in " + path_to_text(journal_path(inbox));
    append_log("[recovery] " + error);
    record(journal, UpdateStage::FAILED, "上次更新被中断，无法恢复旧版本: " + error,
           UpdateOutcome{OutcomeReason::INTERRUPTED_CANNOT_RESTORE, error});
    // Nothing can restore the previous version now, but a package can make the app root
    // whole: the run goes on to install one, and its own journal replaces this one.
    return true;
  }
  // The new version may be running, started by the agent that died.
  sweep_app_directory(*args.app_dir, timings);
  Result<RestoreReport> restored = restore_backup(*args.app_dir, backup, timings);
  if (!restored) {
    append_log("[recovery] restore failed; the previous version is kept in " + journal.backup);
    record(journal, UpdateStage::FAILED, "上次更新被中断，恢复旧版本失败: " + restored.error().message,
           UpdateOutcome{OutcomeReason::INTERRUPTED_RESTORE_FAILED, restored.error().message});
    return std::unexpected(restored.error());
  }
  // Without the list of files left in place nothing was removed: the previous version's
  // files are all back, beside whatever the update added.
  const std::string message =
      restored->nothing_removed
          ? "上次更新被中断，已经恢复旧版本，但未删除更新添加的文件: " + restored->nothing_removed->message
          : std::string(INTERRUPTED_UNDONE) + not_restored_exactly(*restored);
  const UpdateOutcome outcome =
      restored->nothing_removed
          ? UpdateOutcome{OutcomeReason::INTERRUPTED_UNDONE_ADDED_FILES_KEPT,
                          "the interrupted update was undone, but the files it added were not removed: " +
                              restored->nothing_removed->message}
          : UpdateOutcome{OutcomeReason::INTERRUPTED_UNDONE,
                          "the interrupted update was undone" + not_restored_exactly(*restored)};
  // The restore is complete and final before the workspace goes: from here on a crash only
  // clears what is left, and the next agent still writes this record.
  TransactionJournal done = finished(journal);
  done.rolled_back = message;
  done.rolled_back_reason = std::string(outcome.reason);
  done.rolled_back_detail = outcome.detail;
  RETURN_IF_ERROR(write_journal(inbox, done, workspace));
  remove_moved_aside_agent(*args.app_dir);
  (void)remove_path(workspace);
  (void)delete_file(health_file);
  RETURN_IF_ERROR(remove_journal(inbox));
  append_log("[recovery] the interrupted update was undone");
  record(journal, UpdateStage::ROLLED_BACK, message, outcome);
  return true;
}

}  // namespace

Result<bool> recover_interrupted_update(const AgentArgs& args, const AgentTimings& timings) {
  const std::filesystem::path& inbox = *args.inbox;
  ASSIGN_OR_RETURN(const std::filesystem::path app_root, canonical_path(*args.app_dir));
  const std::filesystem::path workspaces = workspaces_folder_in(inbox);
  remove_killed_run_leftovers(inbox, workspaces);
  // The journal in the inbox, or the copy in a workspace when an inbox writer removed that.
  if (!file_status(journal_path(inbox), /*follow_links=*/false) &&
      !find_journal_copy(workspaces, app_root).journal) {
    return false;
  }

  // The journal's agent holds the lock for as long as it is at work; a lock left by an agent
  // that died is stale, and removed, by the lock's own rules.
  ASSIGN_OR_RETURN(std::optional<UpdateLock> lock, acquire_update_lock(inbox));
  if (!lock) return false;
  // Another agent may have repaired it, or started a transaction of its own, meanwhile.
  const FoundJournal found = find_journal(inbox, app_root, workspaces);
  Result<bool> outcome = false;
  if (found.stuck) {
    append_log("[recovery] " + *found.stuck);
    write_update_result(make_transaction_id(wall_clock_millis(), current_pid()), UpdateStage::FAILED,
                        "上次更新被中断，无法恢复旧版本: " + *found.stuck, std::nullopt, std::nullopt,
                        UpdateOutcome{OutcomeReason::INTERRUPTED_CANNOT_RESTORE, *found.stuck});
    outcome = make_error(*found.stuck);
  } else if (found.journal) {
    if (const std::filesystem::path named = path_from_text(found.journal->app_root); !same_place(named, app_root)) {
      // The journal in this inbox is this app root's, moved or given another drive letter since.
      append_log("[recovery] the journal names the app root " + found.journal->app_root + "; it is now " +
                 path_to_text(app_root));
    }
    outcome = undo(args, *found.journal, timings);
  }
  release_update_lock(*lock);
  return outcome;
}

}  // namespace brisvane
