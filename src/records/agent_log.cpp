// The diagnostic log portable-updater.log in the state folder: append-only, never failing.
#include "records/agent_log.h"

#include "platform/clock.h"
#include "platform/file_system.h"
#include "records/json_writer.h"
#include "records/state_dir.h"

namespace brisvane {

std::string format_log_entry(std::uint64_t seconds, std::string_view message) {
  std::string entry;
  entry.reserve(message.size() + 24);
  entry.push_back('[');
  entry.append(std::to_string(seconds));
  entry.append("] ");
  // A control character from outside text (a path, a system message) must not break the
  // one-line-per-entry layout or reach the file raw.
  append_with_escaped_controls(entry, message);
  entry += '\n';
  return entry;
}

void append_log(std::string_view message) {
  std::filesystem::path path = state_dir() / LOG_FILE_NAME;
  (void)create_folders(path.parent_path());
  (void)append_to_file(path, format_log_entry(wall_clock_seconds(), message));
}

}  // namespace brisvane
