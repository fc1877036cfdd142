// Stand-in for taskkill: /PID N [/T] /F ends the process (and with /T every process whose
// recorded parent chain leads to it, each started after its parent, descendants first) and prints what taskkill prints on
// Windows; a pid that names no process is "not found" with exit code 128.
#include <functional>

#include "standin_common.h"

namespace {

bool terminate(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  bool ended = TerminateProcess(process, 1) != 0;
  if (ended) WaitForSingleObject(process, 10000);
  CloseHandle(process);
  return ended;
}

// When the process started, in 100 ns units; 0 when it cannot be told.
std::uint64_t creation_time(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  std::uint64_t time = 0;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    time = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  }
  CloseHandle(process);
  return time;
}

// Whether `child` descends from `parent`: it names it as its parent and started after it. A
// process whose parent has exited keeps that parent's id, which Wine soon gives to a new
// process; without the time check a tree kill of that new process would take the old
// process's children (Wine's own services among them) with it.
bool is_child_of(const standin::ProcessInfo& child, const standin::ProcessInfo& parent) {
  if (child.parent != parent.pid || child.pid == parent.pid) return false;
  const std::uint64_t child_started = creation_time(child.pid);
  const std::uint64_t parent_started = creation_time(parent.pid);
  return child_started != 0 && parent_started != 0 && child_started >= parent_started;
}

}  // namespace

int wmain() {
  standin::record_command_line();
  std::vector<std::wstring> args = standin::arguments();
  std::uint32_t pid = 0;
  bool tree = args.size() == 4 && args[2] == L"/T";
  if ((args.size() != 3 && !tree) || args[0] != L"/PID" || !standin::parse_pid(args[1], pid) || args.back() != L"/F") {
    standin::write_to(STD_ERROR_HANDLE, "ERROR: Invalid argument/option.\r\n");
    return 1;
  }
  std::vector<standin::ProcessInfo> processes = standin::list_processes();
  const standin::ProcessInfo* target = nullptr;
  for (const auto& process : processes) {
    if (process.pid == pid) target = &process;
  }
  if (target == nullptr) {
    standin::write_to(STD_ERROR_HANDLE, "ERROR: The process \"" + std::to_string(pid) + "\" not found.\r\n");
    return 128;
  }
  if (!tree) {
    if (!terminate(pid)) return 1;
    standin::write_to(STD_OUTPUT_HANDLE, "SUCCESS: The process with PID " + std::to_string(pid) + " has been terminated.\r\n");
    return 0;
  }
  // Descendants first, as taskkill /T reports them.
  std::function<void(const standin::ProcessInfo&, int)> end_tree = [&](const standin::ProcessInfo& node, int depth) {
    if (depth > 64) return;
    for (const auto& child : processes) {
      if (is_child_of(child, node)) end_tree(child, depth + 1);
    }
    if (terminate(node.pid)) {
      standin::write_to(STD_OUTPUT_HANDLE, "SUCCESS: The process with PID " + std::to_string(node.pid) +
                                               " (child process of PID " + std::to_string(node.parent) +
                                               ") has been terminated.\r\n");
    }
  };
  end_tree(*target, 0);
  return 0;
}
