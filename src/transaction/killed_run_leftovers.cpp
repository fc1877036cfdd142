// Removing the empty workspaces and temporary journals of agents that were killed.
#include "transaction/killed_run_leftovers.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process/process_control.h"
#include "records/agent_log.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// The decimal pid that `text` is made of; nothing when it is not one.
std::optional<std::uint32_t> pid_of(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

// The temporary name a journal write of any agent uses beside `journal_name`: "{name}.tmp-{pid}".
std::optional<std::uint32_t> journal_temporary_pid(std::string_view name) {
  const std::string prefix = std::string(JOURNAL_FILE_NAME) + ".tmp-";
  if (!name.starts_with(prefix)) return std::nullopt;
  return pid_of(name.substr(prefix.size()));
}

// Whether a workspace holds only what a run killed before its first journal leaves: an empty
// "extract" folder, and perhaps the temporary file of the journal copy it was writing.
bool holds_nothing_of_value(const fs::path& workspace) {
  Result<std::vector<DirEntry>> entries = list_directory(workspace);
  if (!entries || entries->size() > 2) return false;
  for (const DirEntry& entry : *entries) {
    const std::string name = path_to_text(entry.name);
    if (entry.status.is_link) return false;
    if (name == "extract" && entry.status.is_directory) {
      Result<std::vector<DirEntry>> inside = list_directory(workspace / entry.name);
      if (!inside || !inside->empty()) return false;
    } else if (!entry.status.is_regular || !journal_temporary_pid(name)) {
      return false;
    }
  }
  return true;
}

// Probes each pid once, at most MAX_LEFTOVERS_EXAMINED of them.
class DeadAgents {
 public:
  bool no_longer_runs(std::uint32_t pid) {
    if (pid == current_pid() || probes_ >= MAX_LEFTOVERS_EXAMINED) return false;
    ++probes_;
    return !is_process_running(pid);
  }

 private:
  std::size_t probes_ = 0;
};

void remove_leftover(const fs::path& path, std::uint32_t pid) {
  if (remove_path(path)) {
    append_log("[cleanup] removed " + path_to_text(path) + ", left by the agent " + std::to_string(pid) +
               " that no longer runs");
  }
}

}  // namespace

void remove_killed_run_leftovers(const fs::path& inbox, const fs::path& workspaces) {
  DeadAgents dead;
  if (Result<std::vector<DirEntry>> entries = list_directory(inbox)) {
    std::size_t examined = 0;
    for (const DirEntry& entry : *entries) {
      const std::optional<std::uint32_t> pid = journal_temporary_pid(path_to_text(entry.name));
      if (!pid || !entry.status.is_regular || entry.status.is_link) continue;
      if (++examined > MAX_LEFTOVERS_EXAMINED) break;
      if (dead.no_longer_runs(*pid)) remove_leftover(inbox / entry.name, *pid);
    }
  }
  // Nothing is deleted in a folder that is not this user's own.
  if (!check_private_folder(workspaces)) return;
  Result<std::vector<DirEntry>> entries = list_directory(workspaces);
  if (!entries) return;
  std::size_t examined = 0;
  for (const DirEntry& entry : *entries) {
    const std::string name = path_to_text(entry.name);
    const std::optional<std::uint32_t> pid = transaction_pid(name);
    if (!entry.status.is_directory || entry.status.is_link || !pid) continue;
    if (++examined > MAX_LEFTOVERS_EXAMINED) break;
    const fs::path workspace = workspaces / entry.name;
    // A transaction over for good needs its workspace no more, whichever agent ran it.
    if (is_finished_workspace(workspace)) {
      if (remove_finished_workspace(workspace)) {
        append_log("[cleanup] removed " + path_to_text(workspace) + ", the workspace of a finished transaction");
      }
    } else if (holds_nothing_of_value(workspace) && dead.no_longer_runs(*pid)) {
      remove_leftover(workspace, *pid);
    }
  }
}

}  // namespace brisvane
