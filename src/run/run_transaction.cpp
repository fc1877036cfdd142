// The last phase of a run: the handoff decision, then the file transaction under the lock.
#include "run/run_transaction.h"

#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/handoff.h"
#include "intake/inbox.h"
#include "intake/package_hold.h"
#include "intake/manifest_validation.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/wait_clock.h"
#include "process/app_sweep.h"
#include "process/process_control.h"
#include "process/update_lock.h"
#include "records/agent_log.h"
#include "records/update_result.h"
#include "transaction/apply_update.h"
#include "transaction/backup.h"
#include "transaction/checkpoint.h"
#include "transaction/completion.h"
#include "transaction/disk_space_check.h"
#include "transaction/durability.h"
#include "transaction/extract_package.h"
#include "transaction/killed_run_leftovers.h"
#include "transaction/launch_health.h"
#include "transaction/left_in_place.h"
#include "transaction/rollback.h"
#include "transaction/transaction_journal.h"
#include "transaction/writable_folders.h"
#include "ui/progress_window.h"
#include "ui/stage_report.h"

namespace brisvane {
namespace {

// Whether a failed update tells against its package. A full volume does not, and neither does
// a restore that failed: then the package may be what makes the app root whole again.
bool package_at_fault(const Error& failure, const Status& restored) {
  return restored.has_value() && failure.kind != ErrorKind::NoSpace;
}

Result<RunOutcome> hand_over(const AgentArgs& args, const std::string& transaction_id, SelectedPackage& selected) {
  PackageCandidate& candidate = selected.candidate;
  const std::optional<std::string> version = candidate.manifest.version;
  write_update_result(transaction_id, UpdateStage::HANDING_OFF, "正在切换到更新包内的新更新程序",
                      version, candidate.zip_path);
  // The signature may still be in the works: a package it does not prove is refused as such.
  if (Status proved = await_package_proof(candidate); !proved) {
    append_log("[verify] " + path_to_text(candidate.zip_path) + ": " + proved.error().message);
    release_package(candidate);
    write_update_result(transaction_id, UpdateStage::FAILED, "更新包检查失败: " + proved.error().message, version,
                        candidate.zip_path, refused_package_outcome(proved.error()));
    (void)quarantine_package(candidate.zip_path);
    (void)remove_path(selected.workspace.root);
    return std::unexpected(proved.error());
  }
  const HandoffTask task{*args.app_dir, *args.inbox, args.launcher_exe, args.handoff_depth, args.wait_pid};
  // The packaged agent works in the app root; a folder Windows starts no program in is no fault
  // of the package, which stays for a try from a shorter one.
  if (Status startable = check_working_folder(*args.app_dir); !startable) {
    release_package(candidate);
    write_update_result(transaction_id, UpdateStage::FAILED, "无法切换到更新包内的新更新程序: " + startable.error().message,
                        version, candidate.zip_path);
    (void)remove_path(selected.workspace.root);
    return std::unexpected(startable.error());
  }
  // A handover folder that cannot be made (neither the temporary folder nor the state folder
  // serves) is no fault of the package: it stays for the next run.
  if (Result<std::filesystem::path> folder = open_handoff_folder(*args.app_dir); !folder) {
    release_package(candidate);
    write_update_result(transaction_id, UpdateStage::FAILED, "无法切换到更新包内的新更新程序: " + folder.error().message,
                        version, candidate.zip_path, UpdateOutcome{OutcomeReason::HANDOFF_FAILED, folder.error().message});
    (void)remove_path(selected.workspace.root);
    return std::unexpected(folder.error());
  }
  Status handed = hand_over_to_packaged_agent(task, candidate);
  // The newer agent reads, and holds, the package itself.
  release_package(candidate);
  if (!handed) {
    write_update_result(transaction_id, UpdateStage::FAILED,
                        "无法切换到更新包内的新更新程序: " + handed.error().message, version,
                        candidate.zip_path, UpdateOutcome{OutcomeReason::HANDOFF_FAILED, handed.error().message});
    (void)quarantine_package(candidate.zip_path);
    (void)remove_path(selected.workspace.root);
    return std::unexpected(handed.error());
  }
  (void)remove_path(selected.workspace.root);
  return RunOutcome::Finished;
}

// The package was chosen before the lock was taken. Another agent may have installed an update
// in between (and removed its package): the choice still holds only when the package is still
// in the inbox and its manifest, as proved and held, still passes validation against the marker
// that is installed now. Returns that marker.
std::optional<ProductMarker> recheck_under_lock(const AgentArgs& args, const SelectedPackage& selected) {
  auto marker = read_app_marker(*args.app_dir);
  if (!marker) return std::nullopt;
  if (!file_status(selected.candidate.zip_path, /*follow_links=*/false)) return std::nullopt;
  if (!validate_manifest(selected.candidate.manifest, *marker)) return std::nullopt;
  return std::move(*marker);
}

// Ends a transaction that failed before the app root was changed: the record (for `reason`),
// the package's quarantine when it is at fault, the journal and the workspace.
std::unexpected<Error> end_unchanged(const StageReporter& reporter, const std::filesystem::path& inbox,
                                     const TransactionWorkspace& workspace, std::string_view message,
                                     const Error& error, std::string_view reason,
                                     const std::filesystem::path* package_to_quarantine = nullptr) {
  reporter.report(UpdateStage::FAILED, std::string(message) + error.message, UpdateOutcome{reason, error.message});
  if (package_to_quarantine) (void)quarantine_package(*package_to_quarantine);
  (void)remove_journal(inbox);
  (void)remove_path(workspace.root);
  return std::unexpected(error);
}

// Makes the backup durable and records that the app root is about to change: from here on a
// crash leaves a journal from which the next agent restores the backup.
Status secure_backup(const std::filesystem::path& inbox, const TransactionJournal& applying,
                     const TransactionWorkspace& workspace) {
  // The backup's second names and folders, and the staged files, reach the disk before the
  // journal says the app root may change.
  RETURN_IF_ERROR(flush_written_files(workspace.named_backup_dir));
  RETURN_IF_ERROR(write_journal(inbox, applying, workspace.root));
  transaction_checkpoint("journal applying");
  return {};
}

// Marks the confirmed update final: from here on a crash leaves only the workspace for the
// next agent to clear. The installed files were flushed before the new version started.
// Nothing here may undo a confirmed update: when the journal cannot say "finished", it goes,
// so that no later agent restores the backup over the healthy new version.
void commit_installation(const std::filesystem::path& inbox, const TransactionJournal& finished,
                         const TransactionWorkspace& workspace) {
  if (Status written = write_journal(inbox, finished, workspace.root); !written) {
    append_log("[journal] cannot mark the confirmed update as final: " + written.error().message);
    // The copy in the workspace is written first. When it says "finished" it stays: it tells a
    // later run that the workspace may go. Otherwise it goes first: found alone, a copy that
    // still says "applying" would lead to the backup too.
    Result<std::optional<TransactionJournal>> copy = read_journal_file(journal_copy_path(workspace.root));
    const bool copy_final = copy && *copy && (*copy)->phase == JOURNAL_FINISHED;
    Status removed = copy_final ? Status{} : remove_path(journal_copy_path(workspace.root));
    if (removed) removed = remove_journal(inbox);
    if (!removed) {
      append_log("[journal] cannot remove the journal of the confirmed update: " + removed.error().message);
    }
    return;
  }
  transaction_checkpoint("journal finished");
}

// Everything from stopping the application to the final record, with the lock held and the
// window (if any) open.
Result<RunOutcome> transact(const AgentArgs& args, SelectedPackage& selected, const ProductMarker& marker,
                            const StageReporter& reporter, const AgentTimings& timings) {
  const PackageCandidate& candidate = selected.candidate;
  const UpdateManifest& manifest = candidate.manifest;
  const TransactionWorkspace& workspace = selected.workspace;
  const std::filesystem::path& app_dir = *args.app_dir;
  const std::filesystem::path& inbox = *args.inbox;

  // Nothing is stopped either when the new version could not be started in the app root (a
  // folder too long for Windows to start programs in): every try would end in a rollback.
  if (Status startable = check_working_folder(app_dir); !startable) {
    return end_unchanged(reporter, inbox, workspace, WORKSPACE_UNPREPARED_UNCHANGED, startable.error(),
                         OutcomeReason::WORKSPACE_FAILED);
  }
  // Nothing is stopped or written when the volumes cannot hold the update: the package is
  // fine and is tried again once space is freed. Nor when a volume cannot be measured, which
  // says nothing of its space: that run ends as one whose workspace could not be made ready.
  if (Status space = check_disk_space(manifest, app_dir, workspace.root); !space) {
    const bool short_of_space = space.error().kind == ErrorKind::NoSpace;
    return end_unchanged(reporter, inbox, workspace, short_of_space ? NO_SPACE_UNCHANGED : WORKSPACE_UNPREPARED_UNCHANGED,
                         space.error(), short_of_space ? OutcomeReason::DISK_FULL : OutcomeReason::WORKSPACE_FAILED);
  }
  // Nor when a folder the update writes into is closed to the agent (another user's, say):
  // the apply would fail at it, and so would every later try, whatever the package.
  if (Status writable = check_folders_writable(manifest, app_dir); !writable) {
    return end_unchanged(reporter, inbox, workspace, "无法写入程序文件夹，尚未修改程序文件: ", writable.error(),
                         OutcomeReason::FOLDER_NOT_WRITABLE);
  }

  // The journal names the app root as the next agent will find it.
  Result<std::filesystem::path> canonical_app_dir = canonical_path(app_dir);
  const auto journal = [&](std::string_view phase) {
    TransactionJournal record = make_journal(phase, canonical_app_dir ? *canonical_app_dir : app_dir, workspace,
                                             reporter.transaction_id, manifest.version, candidate.zip_path);
    // What a recovery that completes this update records as installed.
    record.build = JournalBuild{manifest.build_id, manifest.created_at};
    return record;
  };
  if (Status written = write_journal(inbox, journal(JOURNAL_PREPARING), workspace.root); !written) {
    return end_unchanged(reporter, inbox, workspace, "无法记录更新日志，尚未修改程序文件: ",
                         Error{"cannot write the transaction journal: " + written.error().message},
                         OutcomeReason::JOURNAL_FAILED);
  }
  transaction_checkpoint("journal preparing");

  reporter.report(UpdateStage::PREPARING, "正在关闭旧版本");
  wait_for_app_exit(args.wait_pid, timings);
  sweep_app_directory(app_dir, timings);
  transaction_checkpoint("app stopped");
  // What the previous version held open no longer keeps its finished workspace from going.
  remove_killed_run_leftovers(inbox, workspaces_folder_in(inbox));
  reporter.report(UpdateStage::PREPARING, "正在检查更新包");

  auto payload = extract_package(candidate, marker, workspace.extract_dir, app_dir);
  // Nothing more is read from the package; it may be quarantined or deleted from here on.
  release_package(selected.candidate);
  // The signature was checked beside the stop and the extraction: a package it does not prove
  // is refused as such, before anything of the app root is moved or changed.
  if (Status proved = await_package_proof(candidate); !proved) {
    append_log("[verify] " + path_to_text(candidate.zip_path) + ": " + proved.error().message);
    return end_unchanged(reporter, inbox, workspace, "更新包检查失败: ", proved.error(),
                         refused_package_outcome(proved.error()).reason, &candidate.zip_path);
  }
  if (!payload) {
    // A volume that filled up since the check above (another program writing) says nothing
    // about the package: it stays for the next try.
    if (payload.error().kind == ErrorKind::NoSpace) {
      return end_unchanged(reporter, inbox, workspace, NO_SPACE_UNCHANGED, payload.error(), OutcomeReason::DISK_FULL);
    }
    return end_unchanged(reporter, inbox, workspace, "更新包检查失败: ", payload.error(),
                         refused_package_outcome(payload.error()).reason, &candidate.zip_path);
  }
  transaction_checkpoint("package extracted");

  reporter.report(UpdateStage::BACKING_UP, "正在备份当前版本");
  // The files the update replaces or deletes are moved aside into the backup as it goes; the
  // files it keeps get a second name there now, and the record says what the app root holds.
  if (Status backup = take_backup(app_dir, workspace.backup_dir, BackupScope::of(manifest)); !backup) {
    return end_unchanged(reporter, inbox, workspace, "备份当前版本失败，尚未修改程序文件: ", backup.error(),
                         OutcomeReason::BACKUP_FAILED);
  }
  transaction_checkpoint("backup taken");
  if (Status secured = secure_backup(inbox, journal(JOURNAL_APPLYING), workspace); !secured) {
    return end_unchanged(reporter, inbox, workspace, "备份当前版本失败，尚未修改程序文件: ", secured.error(),
                         OutcomeReason::BACKUP_FAILED);
  }

  std::optional<std::uint32_t> started_pid;
  Status installed = apply_update(reporter, manifest, *payload, app_dir, workspace.backup_dir, timings);
  const bool applied = installed.has_value();
  if (installed) {
    transaction_checkpoint("files applied");
    installed = start_and_confirm(reporter, manifest, app_dir, workspace.health_file, started_pid, timings);
  }
  if (installed) {
    transaction_checkpoint("new version confirmed");
    commit_installation(inbox, journal(JOURNAL_FINISHED), workspace);
    record_installed_build(inbox, manifest);
    release_running_image(workspace.backup_dir, app_dir, inbox, manifest);
    // Programs moved aside go while the journal still leads a later agent here, so that a
    // crash from now on leaves none of them behind.
    remove_moved_aside_images(app_dir, manifest);
    (void)remove_finished_workspace(workspace.root);
    (void)remove_journal(inbox);
    delete_installed_package(candidate.zip_path);
    remove_superseded_packages(inbox, manifest);
    (void)delete_file(workspace.health_file);
    reporter.report(UpdateStage::SUCCESS, "更新成功");
    append_log("[done] update completed and confirmed healthy");
    transaction_checkpoint("update completed");
    wait_sleep(timings, timing_millis(timings.final_pause));
    return RunOutcome::Finished;
  }

  const Error failure = installed.error();
  append_log("[rollback] update failed: " + failure.message);
  reporter.report(UpdateStage::BACKING_UP, "更新未完成，正在恢复旧版本",
                  UpdateOutcome{OutcomeReason::IN_PROGRESS, "restoring the previous version: " + failure.message});
  stop_reported_app(workspace.health_file, timings);
  // The launcher this agent started holds its files open while it runs, whether or not it
  // named itself in the health file.
  if (started_pid) stop_started_app(*started_pid, timings);
  // Whatever the new version started on its own (a detached helper) runs from the app root
  // too, and would keep running from files the restore deletes.
  sweep_app_directory(app_dir, timings);
  Result<RestoreReport> report = restore_backup(app_dir, workspace.backup_dir, timings);
  const Status restored = report ? Status{} : Status(std::unexpected(report.error()));
  if (package_at_fault(failure, restored)) {
    (void)quarantine_package(candidate.zip_path);
  } else {
    append_log("[rollback] the package is kept for the next try: " + path_to_text(candidate.zip_path));
  }
  if (restored) {
    transaction_checkpoint("previous version restored");
    // The restore is final before the workspace goes. Should the journal still say
    // "applying", the next agent restores the same backup once more: harmless.
    // The journal carries the record, so that a crash before it is written still ends with it.
    TransactionJournal restored_journal = journal(JOURNAL_FINISHED);
    const UpdateOutcome outcome = failed_install_outcome(failure, applied, failure.message + not_restored_exactly(*report));
    restored_journal.rolled_back = "更新失败，已经恢复旧版本: " + outcome.detail;
    restored_journal.rolled_back_reason = std::string(outcome.reason);
    restored_journal.rolled_back_detail = outcome.detail;
    (void)write_journal(inbox, restored_journal, workspace.root);
    transaction_checkpoint("restore finished");
    reporter.report(UpdateStage::ROLLED_BACK, *restored_journal.rolled_back, outcome);
    transaction_checkpoint("rollback recorded");
    remove_moved_aside_images(app_dir, manifest);
    (void)remove_path(workspace.root);
    (void)remove_journal(inbox);
    // This run's health file stays to show why the new version failed, beside a few others.
    remove_older_health_files(workspace.health_file.parent_path());
    return std::unexpected(failure);
  }
  // The backup is now the only complete copy of the previous version: keep it, and the
  // journal that leads the next agent to it.
  append_log("[rollback] restore failed; the previous version is kept in " +
             path_to_text(workspace.named_backup_dir));
  const std::string detail = failure.message + "; rollback: " + restored.error().message;
  const std::string message = "更新失败且恢复旧版本失败: " + detail;
  reporter.report(UpdateStage::FAILED, message, UpdateOutcome{OutcomeReason::RESTORE_FAILED, detail});
  return make_error(message);
}

}  // namespace

Result<RunOutcome> run_transaction(const AgentArgs& args, const std::string& transaction_id,
                                   SelectedPackage& selected, const RunOptions& options) {
  if (selected.candidate.manifest.min_updater_version > options.updater_version) {
    return hand_over(args, transaction_id, selected);
  }

  Result<std::optional<UpdateLock>> locked = acquire_update_lock(*args.inbox);
  if (!locked) {
    // The record said "preparing": left so, the application would show an update in progress
    // for good. Nothing was stopped or changed.
    const PackageCandidate& candidate = selected.candidate;
    write_update_result(transaction_id, UpdateStage::FAILED, "无法获取更新锁，尚未修改程序文件: " + locked.error().message,
                        candidate.manifest.version, candidate.zip_path,
                        UpdateOutcome{OutcomeReason::LOCK_FAILED, locked.error().message});
    (void)remove_path(selected.workspace.root);
    return std::unexpected(locked.error());
  }
  std::optional<UpdateLock>& lock = *locked;
  if (!lock) {
    // The agent at work has a workspace of its own; this one's would only pile up.
    (void)remove_path(selected.workspace.root);
    return RunOutcome::Skipped;
  }

  const std::optional<ProductMarker> marker = recheck_under_lock(args, selected);
  if (!marker) {
    append_log("[lock] the chosen package was installed or changed by another agent");
    (void)remove_path(selected.workspace.root);
    release_update_lock(*lock);
    return RunOutcome::Skipped;
  }

  const StageReporter reporter{open_progress_window(), transaction_id,
                               selected.candidate.manifest.version, selected.candidate.zip_path};
  // While the window is open, every wait and every long copy keeps it responsive.
  if (reporter.window) set_heartbeat(&pump_progress_window);
  Result<RunOutcome> outcome = transact(args, selected, *marker, reporter, options.timings);
  set_heartbeat(nullptr);
  close_progress_window(reporter.window);
  release_update_lock(*lock);
  return outcome;
}

}  // namespace brisvane
