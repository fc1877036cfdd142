// Recovery at the start of a run from the journal an interrupted transaction left behind.
#include "run/interrupted_update.h"

#include <optional>
#include <string>

#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/inbox.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process/app_sweep.h"
#include "process/update_lock.h"
#include "records/agent_log.h"
#include "records/health_file.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "transaction/apply_update.h"
#include "transaction/completion.h"
#include "transaction/rollback.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

// The journal when there is one that this agent may act on; logs why one is ignored.
std::optional<TransactionJournal> usable_journal(const std::filesystem::path& inbox,
                                                 const std::filesystem::path& app_root) {
  Result<std::optional<TransactionJournal>> journal = read_journal(inbox);
  const std::string where = path_to_text(journal_path(inbox));
  if (!journal) {
    append_log("[recovery] ignoring the unreadable journal " + where + ": " + journal.error().message);
    return std::nullopt;
  }
  if (!*journal) return std::nullopt;
  if (Status checked = check_journal(**journal, app_root); !checked) {
    append_log("[recovery] ignoring the journal " + where + ": " + checked.error().message);
    return std::nullopt;
  }
  return std::move(**journal);
}

// Records the transaction's outcome under its own id, with its version and package.
void record(const TransactionJournal& journal, std::string_view stage, const std::string& message) {
  write_update_result(journal.transaction_id, stage, message, journal.version, path_from_text(journal.package));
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
  append_log("[recovery] the update to " + journal.version + " was confirmed before the interruption; it is complete");
  record(journal, UpdateStage::SUCCESS, "更新成功");
}

TransactionJournal finished(TransactionJournal journal) {
  journal.phase = std::string(JOURNAL_FINISHED);
  return journal;
}

// True when the transaction's outcome was recorded (the app root restored, or a confirmed update
// completed); false when only a workspace was left to clear.
Result<bool> undo(const AgentArgs& args, const TransactionJournal& journal, const AgentTimings& timings) {
  const std::filesystem::path& inbox = *args.inbox;
  const std::filesystem::path workspace = path_from_text(journal.workspace);
  const std::filesystem::path backup = path_from_text(journal.backup);
  const std::filesystem::path health_file =
      make_workspace(temp_directory(), state_dir(), journal.transaction_id).health_file;
  append_log("[recovery] found the journal of interrupted transaction " + journal.transaction_id +
             " (" + journal.phase + ")");

  // Anyone who may write the inbox may write a journal: the workspace it names is acted on
  // only inside this user's own workspaces folder.
  const Status own_folder = check_private_folder(workspace.parent_path());

  if (journal.phase != JOURNAL_APPLYING) {
    // The app root was not changed yet, or holds a whole version for good: only the
    // workspace, and programs moved aside, are left over.
    const bool confirmed = confirmed_before_interruption(*args.app_dir, journal, health_file);
    remove_moved_aside_agent(*args.app_dir);
    if (own_folder) {
      (void)remove_path(workspace);
    } else if (own_folder.error().kind != ErrorKind::NotFound) {  // a folder that is gone is no news
      append_log("[recovery] leaving the workspace " + path_to_text(workspace) +
                 " alone: " + own_folder.error().message);
    }
    (void)delete_file(health_file);
    RETURN_IF_ERROR(remove_journal(inbox));
    if (own_folder) {
      append_log("[recovery] removed the workspace of the interrupted transaction " + path_to_text(workspace));
    }
    if (!confirmed) return false;
    finish_confirmed_update(*args.app_dir, inbox, journal);
    return true;
  }

  if (!is_folder(backup)) {
    const std::string error = "the backup of an interrupted update is missing: " + path_to_text(backup) +
                              "; its journal is kept in " + path_to_text(journal_path(inbox));
    append_log("[recovery] " + error);
    record(journal, UpdateStage::FAILED, "上次更新被中断，无法恢复旧版本: " + error);
    // Nothing can restore the previous version now, but a package can make the app root
    // whole: the run goes on to install one, and its own journal replaces this one.
    return true;
  }
  if (!own_folder) {
    const std::string error = "refusing the backup of an interrupted update " + path_to_text(backup) + ": " +
                              own_folder.error().message + "; its journal is kept in " +
                              path_to_text(journal_path(inbox));
    append_log("[recovery] " + error);
    record(journal, UpdateStage::FAILED, "上次更新被中断，无法恢复旧版本: " + error);
    // As without a backup: a waiting package is what makes the app root whole.
    return true;
  }
  // The new version may be running, started by the agent that died.
  sweep_app_directory(*args.app_dir, timings);
  if (Status restored = rollback_app_files(*args.app_dir, backup, timings); !restored) {
    append_log("[recovery] restore failed; the previous version is kept in " + path_to_text(backup));
    record(journal, UpdateStage::FAILED, "上次更新被中断，恢复旧版本失败: " + restored.error().message);
    return std::unexpected(restored.error());
  }
  // The restore is complete and final before the workspace goes: from here on a crash only
  // clears what is left.
  RETURN_IF_ERROR(write_journal(inbox, finished(journal)));
  remove_moved_aside_agent(*args.app_dir);
  (void)remove_path(workspace);
  (void)delete_file(health_file);
  RETURN_IF_ERROR(remove_journal(inbox));
  append_log("[recovery] the interrupted update was undone");
  record(journal, UpdateStage::ROLLED_BACK, "上次更新被中断，已经恢复旧版本");
  return true;
}

}  // namespace

Result<bool> recover_interrupted_update(const AgentArgs& args, const AgentTimings& timings) {
  const std::filesystem::path& inbox = *args.inbox;
  if (!file_status(journal_path(inbox), /*follow_links=*/false)) return false;
  ASSIGN_OR_RETURN(const std::filesystem::path app_root, canonical_path(*args.app_dir));
  std::optional<TransactionJournal> journal = usable_journal(inbox, app_root);
  if (!journal) return false;

  // The journal's agent holds the lock for as long as it is at work; a lock left by an agent
  // that died is stale, and removed, by the lock's own rules.
  ASSIGN_OR_RETURN(std::optional<UpdateLock> lock, acquire_update_lock(inbox));
  if (!lock) return false;
  // Another agent may have repaired it, or started a transaction of its own, meanwhile.
  std::optional<TransactionJournal> current = usable_journal(inbox, app_root);
  if (!current) return false;
  Result<bool> undone = undo(args, *current, timings);
  release_update_lock(*lock);
  return undone;
}

}  // namespace brisvane
