// The sweep of processes still running from the app root.
#include "process/app_sweep.h"

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process_tree.h"
#include "platform/wait_clock.h"
#include "process/process_control.h"
#include "records/agent_log.h"

namespace brisvane {

std::optional<std::filesystem::path> sweep_folder(const std::filesystem::path& app_dir) {
  std::string text = path_to_text(app_dir);
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  // The processes report their executables by their full final paths, which the canonical
  // root matches; the root of a whole drive would match every process on it.
  Result<std::filesystem::path> root = canonical_path(app_dir);
  if (!root || !root->has_relative_path()) return std::nullopt;
  return *root;
}

std::optional<std::uint32_t> count_processes_in_app_root(const std::filesystem::path& app_dir) {
  std::optional<std::filesystem::path> root = sweep_folder(app_dir);
  if (!root) return std::nullopt;
  return count_processes_under(*root, agent_lineage());
}

void sweep_app_directory(const std::filesystem::path& app_dir, const AgentTimings& timings) {
  std::optional<std::filesystem::path> root = sweep_folder(app_dir);
  if (!root) return;

  append_log("[sweep] stopping processes still running from the app directory");
  const std::vector<std::uint32_t> spared = agent_lineage();
  end_processes_under(*root, spared);
  // The kill ran once; the queries only wait for the processes to disappear.
  for (int query = 0; query < timings.sweep_queries; ++query) {
    std::optional<std::uint32_t> remaining = count_processes_under(*root, spared);
    if (!remaining || *remaining == 0) return;
    wait_sleep(timings, timing_millis(timings.sweep_pause));
  }
}

}  // namespace brisvane
