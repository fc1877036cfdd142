// When a process started, from its /proc stat line and the boot clock.
#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/posix/small_file.h"
#include "platform/process_tree.h"

namespace brisvane {
namespace {

// The stat line is a few hundred bytes; the fields up to the start time fit well within this.
constexpr std::size_t MAX_STAT_BYTES = 1024;
// The start time is field 22 of the line; counted from the state, the first field after the
// name's closing parenthesis (field 3), it is the twentieth.
constexpr int START_TIME_FIELD_AFTER_NAME = 19;

// Clock ticks from boot to the process's start. The name may hold spaces and parentheses,
// so the fields are counted from the last ')'.
std::optional<std::uint64_t> start_ticks(const std::string& line) {
  std::size_t at = line.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  ++at;
  for (int field = 0; field <= START_TIME_FIELD_AFTER_NAME; ++field) {
    if (at >= line.size() || line[at] != ' ') return std::nullopt;
    ++at;
    if (field < START_TIME_FIELD_AFTER_NAME) {
      at = line.find(' ', at);
      if (at == std::string::npos) return std::nullopt;
    }
  }
  std::uint64_t ticks = 0;
  std::size_t digits = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at, ++digits) {
    if (ticks > (UINT64_MAX - 9) / 10) return std::nullopt;
    ticks = ticks * 10 + static_cast<std::uint64_t>(line[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  return ticks;
}

std::chrono::nanoseconds read_clock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  std::optional<std::string> line = posix::read_small_file("/proc/" + std::to_string(pid) + "/stat", MAX_STAT_BYTES);
  if (!line) return std::nullopt;
  std::optional<std::uint64_t> ticks = start_ticks(*line);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticks_per_second <= 0) return std::nullopt;
  // The start is counted on the boot clock, which also runs while the machine sleeps; the
  // wall clock's time of boot is the difference of the two clocks read now. /proc/stat's
  // btime is the same difference, but cut to whole seconds.
  const std::chrono::nanoseconds wall_now = read_clock(CLOCK_REALTIME);
  const std::chrono::nanoseconds boot_now = read_clock(CLOCK_BOOTTIME);
  const auto per_second = static_cast<std::uint64_t>(ticks_per_second);
  const std::uint64_t whole_seconds = *ticks / per_second;
  // A start later than now is no start this system recorded.
  const auto booted_for = std::chrono::duration_cast<std::chrono::seconds>(boot_now).count();
  if (booted_for < 0 || whole_seconds > static_cast<std::uint64_t>(booted_for)) return std::nullopt;
  const std::chrono::nanoseconds since_boot =
      std::chrono::seconds(whole_seconds) +
      std::chrono::nanoseconds((*ticks % per_second) * 1000000000u / per_second);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(wall_now - boot_now + since_boot));
}

}  // namespace brisvane
