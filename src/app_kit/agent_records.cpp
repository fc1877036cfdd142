// The records the agent keeps for the application: how the last update went, which build is installed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "app_kit/api_boundary.h"
#include "app_kit/brisvane_app.h"
#include "base/text_file.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "records/state_dir.h"
#include "records/update_outcome.h"
#include "records/update_result.h"
#include "transaction/completion.h"

namespace brisvane {
namespace {

// The records are a few hundred bytes; a failed run's message lists every refused package,
// which stays far below this. A larger file is refused rather than held in memory.
constexpr std::uint64_t AGENT_RECORD_MAX_BYTES = 1024 * 1024;

// Reads and parses the state folder's record `file_name`. Fails with "cannot read {path}:
// {error}", its code from the error's kind (a missing file NOT_FOUND, a broken one MALFORMED).
template <typename Record, typename Parse>
std::expected<Record, ApiError> read_agent_record(std::string_view file_name, Parse parse) {
  // The path is built outside the lambda because the error text needs it again when the read or
  // the parse fails.
  const std::filesystem::path path = state_dir() / std::string(file_name);
  // ASSIGN_OR_RETURN returns early from the enclosing function; the lambda confines that return,
  // so a failed read and a failed parse both end up in `record` and get the same prefix.
  Result<Record> record = [&]() -> Result<Record> {
    ASSIGN_OR_RETURN(const std::string text, read_utf8_file_at_most(path, AGENT_RECORD_MAX_BYTES));
    return parse(text);
  }();
  // The error's kind travels with the new text, since api_error picks the code from the kind
  // alone. Dropping it here would make a missing record indistinguishable from an unreadable one.
  if (!record) {
    return std::unexpected(api_error(Error{"cannot read " + path_to_text(path) + ": " + record.error().message,
                                           record.error().kind}));
  }
  return std::move(*record);
}

// The number of each reason word, fixed for good by brisvane_app.h.
struct ReasonNumber {
  // One pair of the table, read in both directions: reason_number goes from word to number,
  // brisvane_reason_name from number to word.
  brisvane_reason number;
  std::string_view word;
};
// BRISVANE_REASON_UNKNOWN has no row, because both lookups fall back to it themselves. The two
// columns do not always share a name (ROLLED_BACK_APPLY_FAILED goes with APPLY_FAILED), so a new
// row must be paired by hand. A reason left out reads as unknown in both directions.
constexpr ReasonNumber REASON_NUMBERS[] = {
    {BRISVANE_REASON_IN_PROGRESS, OutcomeReason::IN_PROGRESS},
    {BRISVANE_REASON_SUCCESS, OutcomeReason::SUCCESS},
    {BRISVANE_REASON_HANDING_OFF, OutcomeReason::HANDING_OFF},
    {BRISVANE_REASON_APP_ROOT_UNUSABLE, OutcomeReason::APP_ROOT_UNUSABLE},
    {BRISVANE_REASON_NO_PACKAGE, OutcomeReason::NO_PACKAGE},
    {BRISVANE_REASON_PACKAGE_REFUSED, OutcomeReason::PACKAGE_REFUSED},
    {BRISVANE_REASON_SIGNATURE_REFUSED, OutcomeReason::SIGNATURE_REFUSED},
    {BRISVANE_REASON_FULL_PACKAGE_NEEDED, OutcomeReason::FULL_PACKAGE_NEEDED},
    {BRISVANE_REASON_PACKAGE_BUSY, OutcomeReason::PACKAGE_BUSY},
    {BRISVANE_REASON_DISK_FULL, OutcomeReason::DISK_FULL},
    {BRISVANE_REASON_WORKSPACE_FAILED, OutcomeReason::WORKSPACE_FAILED},
    {BRISVANE_REASON_LOCK_FAILED, OutcomeReason::LOCK_FAILED},
    {BRISVANE_REASON_FOLDER_NOT_WRITABLE, OutcomeReason::FOLDER_NOT_WRITABLE},
    {BRISVANE_REASON_JOURNAL_FAILED, OutcomeReason::JOURNAL_FAILED},
    {BRISVANE_REASON_BACKUP_FAILED, OutcomeReason::BACKUP_FAILED},
    {BRISVANE_REASON_HANDOFF_FAILED, OutcomeReason::HANDOFF_FAILED},
    {BRISVANE_REASON_ROLLED_BACK_APPLY_FAILED, OutcomeReason::APPLY_FAILED},
    {BRISVANE_REASON_FILE_HELD, OutcomeReason::FILE_HELD},
    {BRISVANE_REASON_ROLLED_BACK_START_FAILED, OutcomeReason::START_FAILED},
    {BRISVANE_REASON_ROLLED_BACK_NEW_VERSION_FAILED, OutcomeReason::NEW_VERSION_FAILED},
    {BRISVANE_REASON_ROLLED_BACK_NEW_VERSION_EXITED, OutcomeReason::NEW_VERSION_EXITED},
    {BRISVANE_REASON_ROLLED_BACK_NOT_CONFIRMED, OutcomeReason::NOT_CONFIRMED},
    {BRISVANE_REASON_RESTORE_FAILED, OutcomeReason::RESTORE_FAILED},
    {BRISVANE_REASON_INTERRUPTED_UNDONE, OutcomeReason::INTERRUPTED_UNDONE},
    {BRISVANE_REASON_INTERRUPTED_UNDONE_ADDED_FILES_KEPT, OutcomeReason::INTERRUPTED_UNDONE_ADDED_FILES_KEPT},
    {BRISVANE_REASON_INTERRUPTED_CANNOT_RESTORE, OutcomeReason::INTERRUPTED_CANNOT_RESTORE},
    {BRISVANE_REASON_INTERRUPTED_RESTORE_FAILED, OutcomeReason::INTERRUPTED_RESTORE_FAILED},
    {BRISVANE_REASON_INTERNAL_ERROR, OutcomeReason::INTERNAL_ERROR},
};

// Compares whole words exactly. A word without a row is no error: it gives
// BRISVANE_REASON_UNKNOWN, which makes brisvane_read_last_outcome fall back to the record's
// message.
brisvane_reason reason_number(std::string_view word) {
  for (const ReasonNumber& entry : REASON_NUMBERS) {
    if (entry.word == word) return entry.number;
  }
  return BRISVANE_REASON_UNKNOWN;
}

}  // namespace
}  // namespace brisvane

extern "C" {

brisvane_result brisvane_read_last_result(brisvane_last_result* result, brisvane_error* error) {
  using namespace brisvane;
  // Zeroed before anything can fail, so that the caller may pass the struct to the _free call
  // after any outcome. Strings left in it from an earlier call must be freed first, because their
  // pointers are overwritten here.
  if (result != nullptr) *result = brisvane_last_result{};
  return api_call(error, [&]() -> ApiStatus {
    // The check sits inside api_call so that a NULL `result` is reported through `error` like
    // every other failure.
    if (ApiStatus given = require_pointer(result, "result"); !given) return given;
    auto record = read_agent_record<UpdateResult>(RESULT_FILE_NAME, parse_update_result);
    if (!record) return std::unexpected(record.error());
    // The strings are gathered in a local struct and handed over only when complete, so the caller
    // never sees a half-filled record. Its fields start as NULL, which lets the handler free it at
    // whichever copy failed.
    brisvane_last_result filled{};
    try {
      filled.transaction_id = copy_text(record->transaction_id);
      filled.status = copy_text(record->status);
      filled.message = copy_text(record->message);
      filled.version = copy_text(record->version);
      filled.package_path = copy_text(record->package_path);
    } catch (...) {
      // copy_text throws when memory runs out. The copies made so far are released here, then the
      // exception goes on to api_call, which turns it into a code and a message.
      brisvane_last_result_free(&filled);
      throw;
    }
    filled.progress = record->progress;
    filled.updated_at = record->updated_at;
    *result = filled;
    return {};
  });
}

// Frees the strings but not the struct, which belongs to the caller. Since free_text also clears
// each pointer, a second call on the same struct does nothing.
void brisvane_last_result_free(brisvane_last_result* result) {
  if (result == nullptr) return;
  brisvane::free_text(result->transaction_id);
  brisvane::free_text(result->status);
  brisvane::free_text(result->message);
  brisvane::free_text(result->version);
  brisvane::free_text(result->package_path);
}

brisvane_result brisvane_read_last_outcome(brisvane_outcome* outcome, brisvane_error* error) {
  using namespace brisvane;
  if (outcome != nullptr) *outcome = brisvane_outcome{};
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(outcome, "outcome"); !given) return given;
    // Only this record can fail the call. The detail record read after it merely refines the
    // answer.
    auto record = read_agent_record<UpdateResult>(RESULT_FILE_NAME, parse_update_result);
    if (!record) return std::unexpected(record.error());
    // The detail is read after the record it belongs to: the agent writes it first, so a
    // detail of this write is there by now, and one of a later write does not match.
    auto detail = read_agent_record<UpdateOutcomeRecord>(OUTCOME_FILE_NAME, parse_update_outcome);
    // A detail that is missing, broken or from another write leaves `paired` false. The test of
    // `detail` comes first, as there is no value to compare when the read failed.
    const bool paired = detail && outcome_matches(*detail, *record);
    const brisvane_reason reason = paired ? reason_number(detail->reason) : BRISVANE_REASON_UNKNOWN;
    brisvane_outcome filled{};
    try {
      filled.transaction_id = copy_text(record->transaction_id);
      filled.status = copy_text(record->status);
      // Tests the reason rather than `paired`, so a matching detail whose word has no row in the
      // table also yields the whole message. A known reason implies a paired detail, so
      // `detail->detail` is read only when it exists.
      filled.detail = copy_text(reason == BRISVANE_REASON_UNKNOWN ? record->message : detail->detail);
      filled.message = copy_text(record->message);
    } catch (...) {
      // Same clean-up as in brisvane_read_last_result: free the copies made so far, then let
      // api_call report the exception.
      brisvane_outcome_free(&filled);
      throw;
    }
    filled.reason = reason;
    *outcome = filled;
    return {};
  });
}

// `reason` keeps its value; only the four strings are released and cleared.
void brisvane_outcome_free(brisvane_outcome* outcome) {
  if (outcome == nullptr) return;
  brisvane::free_text(outcome->transaction_id);
  brisvane::free_text(outcome->status);
  brisvane::free_text(outcome->detail);
  brisvane::free_text(outcome->message);
}

// The table's values are converted to int, not the argument to the enum, because an arbitrary int
// may lie outside the enum's range. For example, 8 gives the word for FULL_PACKAGE_NEEDED, while 0
// and 99 match no row and give the unknown word.
const char* brisvane_reason_name(int reason) {
  for (const brisvane::ReasonNumber& entry : brisvane::REASON_NUMBERS) {
    // The words are literals, so their views end in a NUL.
    if (static_cast<int>(entry.number) == reason) return entry.word.data();
  }
  return brisvane::OutcomeReason::UNKNOWN.data();
}

brisvane_result brisvane_read_installed_build(brisvane_installed_build* build, brisvane_error* error) {
  using namespace brisvane;
  // As in the other readers, the struct is zeroed first and overwritten without freeing what it
  // held.
  if (build != nullptr) *build = brisvane_installed_build{};
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(build, "build"); !given) return given;
    auto record = read_agent_record<InstalledBuild>(INSTALLED_BUILD_FILE_NAME, parse_installed_build);
    if (!record) return std::unexpected(record.error());
    brisvane_installed_build filled{};
    try {
      filled.version = copy_text(record->version);
      filled.created_at = copy_text(record->created_at);
    } catch (...) {
      brisvane_installed_build_free(&filled);
      throw;
    }
    // C has no optional, so the value is split in two: a build numbered 0 gives has_build_id 1 and
    // build_id 0, an absent one gives 0 and 0. Callers must look at the flag before the number.
    filled.has_build_id = record->build_id ? 1 : 0;
    filled.build_id = record->build_id.value_or(0);
    filled.updated_at_millis = record->updated_at_millis;
    *build = filled;
    return {};
  });
}

// The flag and the numbers stay as they are, so a freed struct must not be taken for an empty
// record.
void brisvane_installed_build_free(brisvane_installed_build* build) {
  if (build == nullptr) return;
  brisvane::free_text(build->version);
  brisvane::free_text(build->created_at);
}

}  // extern "C"
