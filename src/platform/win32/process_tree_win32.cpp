// Probing and stopping processes on Windows through the system tools, as an administrator
// would: tasklist, taskkill and powershell. No process handle is opened here.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <unordered_map>
#include <unordered_set>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_tool_text.h"
#include "platform/process_tree.h"
#include "platform/win32/wide_text.h"

namespace brisvane {
namespace {

// Runs a system tool named bare and waits for it without a time limit; nothing when it is
// missing or cannot be started.
std::optional<ProcessOutput> run_tool(const char* name, std::vector<std::string> arguments) {
  std::optional<std::filesystem::path> program = find_system_tool(name);
  if (!program) return std::nullopt;
  ProcessSpec launch;
  launch.program = *program;
  launch.args = std::move(arguments);
  Result<ProcessOutput> output = run_and_capture(launch);
  if (!output) return std::nullopt;
  return std::move(*output);
}

}  // namespace

bool probe_process(std::uint32_t pid) {
  std::optional<ProcessOutput> output = run_tool("tasklist", tasklist_arguments(pid));
  return output && tasklist_shows_process(output->exit_code, output->standard_output, pid);
}

std::vector<std::uint32_t> ancestor_pids() {
  // A snapshot of the process table gives every process's parent id without opening any
  // process. A parent that has exited leaves its id behind, which a later process may reuse;
  // such an id still stays in the chain, since taskkill /T follows the same recorded ids.
  std::vector<std::uint32_t> chain;
  win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return chain;
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    parents.emplace(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  std::uint32_t self = GetCurrentProcessId();
  std::unordered_set<std::uint32_t> seen{self};
  auto parent = parents.find(self);
  while (parent != parents.end() && parent->second != 0 && seen.insert(parent->second).second) {
    chain.push_back(parent->second);
    parent = parents.find(parent->second);
  }
  return chain;
}

void end_process(std::uint32_t pid, bool with_descendants) {
  run_tool("taskkill", taskkill_arguments(pid, with_descendants));
}

void end_processes_under(const std::filesystem::path& folder, std::span<const std::uint32_t> spared) {
  run_tool("powershell", powershell_arguments(sweep_kill_script(path_to_text(folder), spared)));
}

std::optional<std::uint32_t> count_processes_under(const std::filesystem::path& folder,
                                                   std::span<const std::uint32_t> spared) {
  std::optional<ProcessOutput> output =
      run_tool("powershell", powershell_arguments(sweep_count_script(path_to_text(folder), spared)));
  if (!output || output->exit_code != 0) return std::nullopt;
  return parse_sweep_count(output->standard_output);
}

}  // namespace brisvane
