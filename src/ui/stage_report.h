// One stage change of a run, written to the outcome record and shown in the window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/update_outcome.h"
#include "ui/progress_window.h"

namespace brisvane {

// Writes the outcome record (write_update_result); then, when a window is open and the stage
// is not "success", shows the stage's percentage with `message` as headline and PROGRESS_HINT
// as detail. Never fails.
void report_stage(const std::optional<ProgressWindow>& window, std::string_view transaction_id,
                  std::string_view stage, std::string_view message,
                  const std::optional<std::string>& version,
                  const std::optional<std::filesystem::path>& package_path);

// The same with the outcome that the detail record names (write_update_result).
void report_stage(const std::optional<ProgressWindow>& window, std::string_view transaction_id,
                  std::string_view stage, std::string_view message,
                  const std::optional<std::string>& version,
                  const std::optional<std::filesystem::path>& package_path, const UpdateOutcome& outcome);

// The values every stage report of one run carries, so the steps of the transaction report
// with one call: the window (none when there is none), the run's id, the package's version
// and path.
struct StageReporter {
  std::optional<ProgressWindow> window;
  std::string transaction_id;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> package_path;

  void report(std::string_view stage, std::string_view message) const {
    report_stage(window, transaction_id, stage, message, version, package_path);
  }
  void report(std::string_view stage, std::string_view message, const UpdateOutcome& outcome) const {
    report_stage(window, transaction_id, stage, message, version, package_path, outcome);
  }
};

}  // namespace brisvane
