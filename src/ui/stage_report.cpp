// One stage change of a run, written to the outcome record and shown in the window.
#include "ui/stage_report.h"

#include "records/update_result.h"

namespace brisvane {

// Derives the outcome from the stage name and passes it to the longer overload, which does all the
// recording and display, so both forms behave alike.
void report_stage(const std::optional<ProgressWindow>& window, std::string_view transaction_id,
                  std::string_view stage, std::string_view message,
                  const std::optional<std::string>& version,
                  const std::optional<std::filesystem::path>& package_path) {
  report_stage(window, transaction_id, stage, message, version, package_path, stage_outcome(stage));
}

void report_stage(const std::optional<ProgressWindow>& window, std::string_view transaction_id,
                  std::string_view stage, std::string_view message,
                  const std::optional<std::string>& version,
                  const std::optional<std::filesystem::path>& package_path, const UpdateOutcome& outcome) {
  // Comes before the window check, so a run without a window still leaves its record.
  write_update_result(transaction_id, stage, message, version, package_path, outcome);
  // On success the window keeps the previous stage's texts and percentage.
  if (window && stage != UpdateStage::SUCCESS) {
    // The cast keeps only the low 8 bits, so stage_progress must stay within 0 to 255.
    show_progress(*window, static_cast<std::uint8_t>(stage_progress(stage)), message, PROGRESS_HINT);
  }
}

}  // namespace brisvane
