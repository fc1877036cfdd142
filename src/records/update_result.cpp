// The outcome record last-result.json: stage words, progress values and the writer.
#include "records/update_result.h"

#include <array>
#include <utility>

#include "base/atomic_write.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/json_writer.h"
#include "records/state_dir.h"

namespace brisvane {
namespace {

std::string optional_string(const std::optional<std::string>& value) {
  return value ? json_quote(*value) : std::string("null");
}

std::function<void(const UpdateResult&)>& result_observer() {
  static std::function<void(const UpdateResult&)> observer;
  return observer;
}

std::function<void(const UpdateOutcomeRecord&)>& outcome_observer() {
  static std::function<void(const UpdateOutcomeRecord&)> observer;
  return observer;
}

// Replaces the state folder's `name` with `bytes`, logging a failure; false after one.
bool write_record(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
  const std::filesystem::path target = folder / name;
  Status written = create_folders(folder);
  if (written) written = replace_file_contents(target, bytes);
  if (!written) append_log("[result] failed to write " + path_to_text(target) + ": " + written.error().message);
  return written.has_value();
}

}  // namespace

std::uint32_t stage_progress(std::string_view stage) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> kProgress{{
      {UpdateStage::PREPARING, 10},
      {UpdateStage::BACKING_UP, 30},
      {UpdateStage::APPLYING, 62},
      {UpdateStage::STARTING, 88},
      {UpdateStage::SUCCESS, 100},
  }};
  for (const auto& [word, progress] : kProgress) {
    if (word == stage) return progress;
  }
  return 0;
}

std::string format_update_result(const UpdateResult& result) {
  std::string out = "{\n";
  out += "  \"transactionId\": " + json_quote(result.transaction_id) + ",\n";
  out += "  \"status\": " + json_quote(result.status) + ",\n";
  out += "  \"message\": " + json_quote(result.message) + ",\n";
  out += "  \"version\": " + optional_string(result.version) + ",\n";
  out += "  \"packagePath\": " + optional_string(result.package_path) + ",\n";
  out += "  \"progress\": " + std::to_string(result.progress) + ",\n";
  out += "  \"updatedAt\": " + std::to_string(result.updated_at) + "\n";
  out += "}";
  return out;
}

void set_update_result_observer(std::function<void(const UpdateResult&)> observer) {
  result_observer() = std::move(observer);
}

void set_update_outcome_observer(std::function<void(const UpdateOutcomeRecord&)> observer) {
  outcome_observer() = std::move(observer);
}

void write_update_result(std::string_view transaction_id, std::string_view stage,
                         std::string_view message, const std::optional<std::string>& version,
                         const std::optional<std::filesystem::path>& package_path) {
  write_update_result(transaction_id, stage, message, version, package_path, stage_outcome(stage));
}

void write_update_result(std::string_view transaction_id, std::string_view stage,
                         std::string_view message, const std::optional<std::string>& version,
                         const std::optional<std::filesystem::path>& package_path, const UpdateOutcome& outcome) {
  UpdateResult result;
  result.transaction_id = transaction_id;
  result.status = stage;
  result.message = message;
  result.version = version;
  if (package_path) result.package_path = path_to_text(*package_path);
  result.progress = stage_progress(stage);
  result.updated_at = wall_clock_seconds();
  const UpdateOutcomeRecord detail{result.transaction_id, result.status, result.updated_at,
                                   std::string(outcome.reason), outcome.detail};
  if (result_observer()) result_observer()(result);
  if (outcome_observer()) outcome_observer()(detail);

  // The detail goes first: a reader that finds last-result.json of this write finds its detail
  // already there, and one that finds an older last-result.json does not pair it with this one.
  const std::filesystem::path folder = state_dir();
  if (!write_record(folder, OUTCOME_FILE_NAME, format_update_outcome(detail))) {
    // The earlier detail may name this transaction, stage and second too: it must not stand
    // beside this write's last-result.json, for which it would pass.
    (void)delete_file(folder / OUTCOME_FILE_NAME);
  }
  write_record(folder, RESULT_FILE_NAME, format_update_result(result));
}

}  // namespace brisvane
