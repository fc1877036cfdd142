// When a process started, from the creation time the system keeps with it.
#include "platform/process_tree.h"
#include "platform/win32/file_time.h"
#include "platform/win32/wide_text.h"

namespace brisvane {

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  // The limited right is granted for processes of other users and elevated ones too.
  win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  // A process object outlives its process while any handle to it is open (and Wine keeps
  // some a while): one that has exited has no start time that matters.
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code) || exit_code != STILL_ACTIVE) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return win32::from_file_time(created);
}

}  // namespace brisvane
