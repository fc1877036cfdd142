// Why the outcome record says what it says: reason words, their English detail, and the detail
// record last-result-detail.json written beside last-result.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

inline constexpr std::string_view OUTCOME_FILE_NAME = "last-result-detail.json";

// The reason words of the detail record. A word, once written by a released agent, keeps its
// meaning for good (the application library maps each to a fixed number); new outcomes get
// new words. Readers take a word they do not know as unknown.
namespace OutcomeReason {
// The attempt is under way: "preparing", "backing-up", "applying", "starting".
inline constexpr std::string_view IN_PROGRESS = "in-progress";
inline constexpr std::string_view SUCCESS = "success";
// A newer agent carried by the package has taken over; its records follow.
inline constexpr std::string_view HANDING_OFF = "handing-off";
// Nothing was changed in the following cases.
// The app root, its marker, its inbox or its key file cannot be used.
inline constexpr std::string_view APP_ROOT_UNUSABLE = "app-root-unusable";
inline constexpr std::string_view NO_PACKAGE = "no-package";
// Every package was refused (its manifest, its sidecar, its content), or the chosen one.
inline constexpr std::string_view PACKAGE_REFUSED = "package-refused";
inline constexpr std::string_view SIGNATURE_REFUSED = "signature-refused";
// A delta package whose base is not the installed build.
inline constexpr std::string_view FULL_PACKAGE_NEEDED = "full-package-needed";
// Another program still has the package open for writing (an unfinished download).
inline constexpr std::string_view PACKAGE_BUSY = "package-busy";
// A volume is full: nothing changed ("failed") or the previous version restored
// ("rolled-back"); the package stays for another try.
inline constexpr std::string_view DISK_FULL = "disk-full";
inline constexpr std::string_view WORKSPACE_FAILED = "workspace-failed";
inline constexpr std::string_view LOCK_FAILED = "lock-failed";
inline constexpr std::string_view FOLDER_NOT_WRITABLE = "folder-not-writable";
inline constexpr std::string_view JOURNAL_FAILED = "journal-failed";
inline constexpr std::string_view BACKUP_FAILED = "backup-failed";
inline constexpr std::string_view HANDOFF_FAILED = "handoff-failed";
// The previous version was restored after these.
inline constexpr std::string_view APPLY_FAILED = "rolled-back-apply-failed";
// Another program held a file of the app root while it was replaced.
inline constexpr std::string_view FILE_HELD = "file-held";
inline constexpr std::string_view START_FAILED = "rolled-back-start-failed";
inline constexpr std::string_view NEW_VERSION_FAILED = "rolled-back-new-version-failed";
inline constexpr std::string_view NEW_VERSION_EXITED = "rolled-back-new-version-exited";
inline constexpr std::string_view NOT_CONFIRMED = "rolled-back-not-confirmed";
// The update failed and so did the restore of the previous version.
inline constexpr std::string_view RESTORE_FAILED = "restore-failed";
// An interrupted update found at the agent's next start: undone (its added files removed or
// not), or not undone (no usable backup or journal copy), or its restore failed.
inline constexpr std::string_view INTERRUPTED_UNDONE = "interrupted-undone";
inline constexpr std::string_view INTERRUPTED_UNDONE_ADDED_FILES_KEPT = "interrupted-undone-added-files-kept";
inline constexpr std::string_view INTERRUPTED_CANNOT_RESTORE = "interrupted-cannot-restore";
inline constexpr std::string_view INTERRUPTED_RESTORE_FAILED = "interrupted-restore-failed";
// Something the agent did not foresee ended the run (an exhausted memory).
inline constexpr std::string_view INTERNAL_ERROR = "internal-error";
// What a reader makes of a record without its detail, or of a word it does not know.
inline constexpr std::string_view UNKNOWN = "unknown";
}  // namespace OutcomeReason

// What the detail record adds to one write of last-result.json: the reason word and the
// English text of what happened, without the record's Chinese start.
struct UpdateOutcome {
  std::string_view reason;
  std::string detail;
};

// The outcome of a write that states a stage of an attempt under way, or its success or
// handoff: the reason from the stage word, the English of the stage as detail. "failed",
// "rolled-back" and other words imply none: UNKNOWN with an empty detail (the writers of those
// stages name their outcome).
UpdateOutcome stage_outcome(std::string_view stage);

// The reason of a package that the agent refuses by `error`'s kind: SIGNATURE_REFUSED
// (untrusted), FULL_PACKAGE_NEEDED (wrong base), DISK_FULL (no space), PACKAGE_BUSY (sharing
// violation), else PACKAGE_REFUSED; the detail is the error's message.
UpdateOutcome refused_package_outcome(const Error& error);

// The reason of a failed install (a failed apply, start or confirmation, restored): DISK_FULL
// and FILE_HELD by the error's kind, else by the step and, for the start, the kind that
// start_and_confirm gives (NEW_VERSION_FAILED, NEW_VERSION_EXITED, NOT_CONFIRMED, else
// START_FAILED); APPLY_FAILED for the apply. The detail is `detail`.
UpdateOutcome failed_install_outcome(const Error& error, bool started, std::string detail);

// The detail record's exact bytes: indented JSON with the keys transactionId, status,
// updatedAt, reason and detail, no final line break.
std::string format_update_outcome(const UpdateOutcomeRecord& record);

// Whether `record` belongs to the write of last-result.json that gave `result`: the same
// transaction id, stage word and time of writing. A detail left by another run, or by another
// write of the same run, is never taken for this one's.
bool outcome_matches(const UpdateOutcomeRecord& record, const UpdateResult& result);

}  // namespace brisvane
