// A one-line progress bar with bytes and files, redrawn in place on an interactive stream.
#include "pack/progress_meter.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"

namespace brisvane {

namespace {

// Keeps the counters of one phase at a time and turns them into a single text line that is redrawn
// over itself. Updates always change the counters, but drawing is limited by time, except at the
// start and end of a phase, where it is forced. A phase runs from start() to finish(), and nothing
// is drawn outside it.
constexpr int BAR_WIDTH = 30;
constexpr std::uint64_t REDRAW_INTERVAL_MS = 100;

// "512 B", "12.5 KiB", "430.1 MiB", "1.0 GiB": one decimal once past bytes.
std::string format_bytes(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // 1536 bytes give "1.5 KiB". The unit stops at TiB, so larger values just grow in number.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

}  // namespace

ProgressMeter::ProgressMeter(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}

void ProgressMeter::start(std::string label, std::uint64_t total_bytes, std::uint64_t total_files) {
  // Must run before the counters are reset, so the old phase's last line shows its own figures.
  if (active_) finish();
  label_ = std::move(label);
  bytes_ = 0;
  files_ = 0;
  total_bytes_ = total_bytes;
  total_files_ = total_files;
  active_ = true;
  draw(true);
}

void ProgressMeter::add_bytes(std::uint64_t bytes) {
  bytes_ += bytes;
  draw(false);
}

void ProgressMeter::add_file() {
  ++files_;
  draw(false);
}

void ProgressMeter::finish() {
  if (!active_) return;
  // Forced, because the last updates may have been skipped by the time limit, and done while the
  // phase is still active, since draw() ignores an inactive one.
  draw(true);
  if (enabled_) out_ << '\n' << std::flush;
  active_ = false;
}

std::string ProgressMeter::render(std::string_view label, std::uint64_t bytes, std::uint64_t total_bytes,
                                  std::uint64_t files, std::uint64_t total_files) {
  // An empty phase is complete from the start.
  const double fraction =
      total_bytes == 0 ? 1.0 : std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total_bytes));
  // At 42% this is 12.6, cut to 12: twelve "=", one ">" and 17 spaces make 30. A full bar has 30
  // "=" and no arrow.
  const int filled = static_cast<int>(fraction * BAR_WIDTH);
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < BAR_WIDTH) {
    bar += '>';
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled - 1), ' ');
  }
  char percent[8];
  // Cut rather than rounded, so 999 of 1000 bytes show 99%.
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
  return std::string(label) + " [" + bar + "] " + percent + "  " + format_bytes(bytes) + " / " +
         format_bytes(total_bytes) + "  " + std::to_string(files) + "/" + std::to_string(total_files) +
         " files";
}

void ProgressMeter::draw(bool force) {
  if (!enabled_ || !active_) return;
  const std::uint64_t now = monotonic_millis();
  // A skipped draw loses nothing, as the next one shows the current counters.
  if (!force && now - last_draw_ms_ < REDRAW_INTERVAL_MS) return;
  last_draw_ms_ = now;
  // Trailing spaces wipe what a longer earlier line left behind.
  out_ << '\r' << render(label_, bytes_, total_bytes_, files_, total_files_) << "   " << std::flush;
}

}  // namespace brisvane
