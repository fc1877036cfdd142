// Why the outcome record says what it says: reason words, their English detail, and the detail
// record last-result-detail.json written beside last-result.json.
#include "records/update_outcome.h"

#include <array>
#include <utility>

#include "records/json_writer.h"
#include "records/update_result.h"

namespace brisvane {

// Looks the stage word up by exact comparison. The four stages before the outcome is known share
// one reason and differ only in their detail; a word that is not in the table gives UNKNOWN with
// an empty detail.
UpdateOutcome stage_outcome(std::string_view stage) {
  struct StageOutcome {
    std::string_view stage;
    std::string_view reason;
    std::string_view detail;
  };
  static constexpr std::array<StageOutcome, 6> kStages{{
      {UpdateStage::PREPARING, OutcomeReason::IN_PROGRESS, "checking the package and closing the application"},
      {UpdateStage::BACKING_UP, OutcomeReason::IN_PROGRESS, "backing up the installed version"},
      {UpdateStage::APPLYING, OutcomeReason::IN_PROGRESS, "replacing the program files"},
      {UpdateStage::STARTING, OutcomeReason::IN_PROGRESS, "starting the new version and waiting for its confirmation"},
      {UpdateStage::SUCCESS, OutcomeReason::SUCCESS, "the new version confirmed its start"},
      {UpdateStage::HANDING_OFF, OutcomeReason::HANDING_OFF,
       "handing the update over to the newer update agent in the package"},
  }};
  for (const StageOutcome& entry : kStages) {
    if (entry.stage == stage) return {entry.reason, std::string(entry.detail)};
  }
  return {OutcomeReason::UNKNOWN, ""};
}

// Turns the error that stopped a package from being accepted into a reason word, with the error's
// own message as the detail in every case. Kinds without a case of their own fall back to
// PACKAGE_REFUSED.
UpdateOutcome refused_package_outcome(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Untrusted: return {OutcomeReason::SIGNATURE_REFUSED, error.message};
    case ErrorKind::WrongBase: return {OutcomeReason::FULL_PACKAGE_NEEDED, error.message};
    case ErrorKind::NoSpace: return {OutcomeReason::DISK_FULL, error.message};
    case ErrorKind::SharingViolation: return {OutcomeReason::PACKAGE_BUSY, error.message};
    default: return {OutcomeReason::PACKAGE_REFUSED, error.message};
  }
}

// The error's kind decides first, and `started` only chooses the fallback for kinds not listed:
// NoSpace gives DISK_FULL whether `started` is true or false. The detail is the caller's text;
// error.message is not used here.
UpdateOutcome failed_install_outcome(const Error& error, bool started, std::string detail) {
  std::string_view reason = started ? OutcomeReason::START_FAILED : OutcomeReason::APPLY_FAILED;
  switch (error.kind) {
    case ErrorKind::NoSpace: reason = OutcomeReason::DISK_FULL; break;
    // The same kind means PACKAGE_BUSY in refused_package_outcome, where the package itself was
    // being refused; during an install it is reported as a held file.
    case ErrorKind::SharingViolation: reason = OutcomeReason::FILE_HELD; break;
    case ErrorKind::StartRefused: reason = OutcomeReason::NEW_VERSION_FAILED; break;
    case ErrorKind::StartExited: reason = OutcomeReason::NEW_VERSION_EXITED; break;
    case ErrorKind::StartTimedOut: reason = OutcomeReason::NOT_CONFIRMED; break;
    default: break;
  }
  return {reason, std::move(detail)};
}

// Writes all five keys every time, even for empty strings, because parse_update_outcome fails on a
// missing field. Keep the key names in step with that parser.
std::string format_update_outcome(const UpdateOutcomeRecord& record) {
  JsonPrettyWriter writer;
  writer.begin_object();
  writer.key("transactionId");
  writer.string_value(record.transaction_id);
  writer.key("status");
  writer.string_value(record.status);
  writer.key("updatedAt");
  writer.unsigned_value(record.updated_at);
  writer.key("reason");
  writer.string_value(record.reason);
  writer.key("detail");
  writer.string_value(record.detail);
  writer.end_object();
  // Returned by value, so the text is copied out before the local writer is destroyed.
  return writer.text();
}

// Tells whether a detail record belongs to this very write of the result. The transaction alone is
// not enough, since its status changes as it proceeds: a detail left from an earlier stage differs
// in status, and one from an earlier second differs in updated_at. The message, reason and detail
// take no part.
bool outcome_matches(const UpdateOutcomeRecord& record, const UpdateResult& result) {
  return record.transaction_id == result.transaction_id && record.status == result.status &&
         record.updated_at == result.updated_at;
}

}  // namespace brisvane
