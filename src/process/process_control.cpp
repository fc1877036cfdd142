// Probing and stopping the application's processes, with waits bounded by elapsed time.
#include "process/process_control.h"

#include <algorithm>
#include <string>

#include "platform/environment.h"
#include "platform/process_tree.h"
#include "platform/wait_clock.h"
#include "records/agent_log.h"
#include "records/health_file.h"

namespace brisvane {
namespace {

// The System process on Windows; never an application.
constexpr std::uint32_t SYSTEM_PID = 4;


// Probes every `process_poll` while the process runs and less than `limit` has passed since
// the start; returns whether it still ran at the last probe.
bool wait_while_running(std::uint32_t pid, AgentTimings::ms limit, const AgentTimings& timings) {
  const std::uint64_t start = wait_now(timings);
  std::uint64_t elapsed = 0;
  bool running = is_process_running(pid);
  while (running && elapsed < timing_millis(limit)) {
    wait_sleep(timings, timing_millis(timings.process_poll));
    elapsed = wait_now(timings) - start;
    running = is_process_running(pid);
  }
  return running;
}

}  // namespace

std::vector<std::uint32_t> agent_lineage() {
  std::vector<std::uint32_t> lineage{current_pid()};
  std::vector<std::uint32_t> ancestors = ancestor_pids();
  lineage.insert(lineage.end(), ancestors.begin(), ancestors.end());
  return lineage;
}

bool is_system_pid(std::uint32_t pid) { return pid == 0 || pid == SYSTEM_PID; }

bool is_process_running(std::uint32_t pid) { return probe_process(pid); }

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0 || pid == current_pid()) return;
  // taskkill /T follows parent ids: from a process the agent descends from (usually the app
  // that started it) it would reach the agent too.
  std::vector<std::uint32_t> ancestors = ancestor_pids();
  bool ancestor = std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end();
  end_process(pid, !ancestor);
}

void wait_for_app_exit(std::optional<std::uint32_t> wait_pid, const AgentTimings& timings) {
  // No application can have the system's own ids or this agent's: there is nothing to wait for.
  if (wait_pid && (is_system_pid(*wait_pid) || *wait_pid == current_pid())) wait_pid.reset();
  if (wait_pid && wait_while_running(*wait_pid, timings.exit_wait, timings)) {
    append_log("[wait] pid " + std::to_string(*wait_pid) + " still running; stopping its process tree");
    kill_process_tree(*wait_pid);
    // A process that survives is left alone; the file operations meet it on their own terms.
    wait_while_running(*wait_pid, timings.kill_wait, timings);
  }
  wait_sleep(timings, timing_millis(timings.exit_settle));
}

void stop_reported_app(const std::filesystem::path& health_file, const AgentTimings& timings) {
  Result<HealthRecord> record = read_health_record(health_file);
  if (!record || !record->pid) return;
  const std::uint32_t pid = *record->pid;
  std::vector<std::uint32_t> lineage = agent_lineage();
  if (is_system_pid(pid) || std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) {
    return;
  }
  stop_started_app(pid, timings);
}

void stop_started_app(std::uint32_t pid, const AgentTimings& timings) {
  kill_process_tree(pid);
  wait_while_running(pid, timings.reported_app_wait, timings);
}

}  // namespace brisvane
