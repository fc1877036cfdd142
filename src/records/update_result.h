// The outcome record last-result.json: stage words, progress values and the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_records.h"
#include "records/update_outcome.h"

namespace brisvane {

inline constexpr std::string_view RESULT_FILE_NAME = "last-result.json";

// The stage words that `status` may hold.
namespace UpdateStage {
inline constexpr std::string_view PREPARING = "preparing";
inline constexpr std::string_view BACKING_UP = "backing-up";
inline constexpr std::string_view APPLYING = "applying";
inline constexpr std::string_view STARTING = "starting";
inline constexpr std::string_view SUCCESS = "success";
inline constexpr std::string_view HANDING_OFF = "handing-off";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view ROLLED_BACK = "rolled-back";
}  // namespace UpdateStage

// The percentage of a stage word; 0 for words outside the vocabulary.
std::uint32_t stage_progress(std::string_view stage);

// The record's exact bytes: indented JSON, seven keys in fixed order, no final line break.
std::string format_update_result(const UpdateResult& result);

// Builds the record (progress from the stage, the current time) and replaces
// StateDir/last-result.json with it, after replacing StateDir/last-result-detail.json with the
// detail record of the same write: `outcome`'s reason and detail under the record's
// transaction id, stage word and time. Never fails: a failure of either is logged as
// "[result] failed to write {path}: {error}" and the caller carries on (a detail record that
// was not written is never paired with the new last-result.json: its time or id differs).
void write_update_result(std::string_view transaction_id, std::string_view stage,
                         std::string_view message, const std::optional<std::string>& version,
                         const std::optional<std::filesystem::path>& package_path, const UpdateOutcome& outcome);

// The same with the outcome that the stage implies (stage_outcome): for the stages of an
// attempt under way, its handoff and its success.
void write_update_result(std::string_view transaction_id, std::string_view stage,
                         std::string_view message, const std::optional<std::string>& version,
                         const std::optional<std::filesystem::path>& package_path);

// Tests follow a run's records in order through this observer; it sees each record as built,
// before the write. The program never sets one. Passing nothing removes it.
void set_update_result_observer(std::function<void(const UpdateResult&)> observer);

// The same for the detail record of each write.
void set_update_outcome_observer(std::function<void(const UpdateOutcomeRecord&)> observer);

}  // namespace brisvane
