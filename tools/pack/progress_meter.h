// A one-line progress bar with bytes and files, redrawn in place on an interactive stream.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace brisvane {

// Draws "{label} [=====>    ]  42%  430.1/1024.0 MiB  2100/5000 files" on `out`, rewriting the
// line with a carriage return at most ten times a second. A disabled meter draws nothing, so
// callers report progress unconditionally. Not thread-safe: one thread reports.
class ProgressMeter {
 public:
  ProgressMeter(std::ostream& out, bool enabled);

  // Begins a phase with its totals; ends any phase still drawn.
  void start(std::string label, std::uint64_t total_bytes, std::uint64_t total_files);
  void add_bytes(std::uint64_t bytes);
  void add_file();
  // Draws the final state of the phase and ends its line.
  void finish();

  // The bar text for the given state; exposed so its layout can be checked.
  static std::string render(std::string_view label, std::uint64_t bytes, std::uint64_t total_bytes,
                            std::uint64_t files, std::uint64_t total_files);

 private:
  void draw(bool force);

  std::ostream& out_;
  bool enabled_;
  bool active_ = false;
  std::string label_;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t total_files_ = 0;
  std::uint64_t last_draw_ms_ = 0;
};

}  // namespace brisvane
