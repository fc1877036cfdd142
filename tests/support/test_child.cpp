// A child program for tests: records its arguments and working folder in the file named by
// BRISVANE_TEST_CHILD_OUTPUT, one "arg=" line per argument, a "cwd=" line, then one
// "env NAME=value" line per update variable it was given. When BRISVANE_TEST_CHILD_HEALTH is
// set, it then writes that text to the file named by BRISVANE_UPDATE_HEALTH_FILE (after
// BRISVANE_TEST_CHILD_HEALTH_DELAY_MS milliseconds), as a freshly started version would.
//
// Process-control tests start it in one of these modes instead (first argument):
//   --child-sleep-ms N            runs for N milliseconds, then exits with code 0
//   --child-spawn-sleeper FILE    starts a copy of itself that sleeps, writes that copy's pid
//                                 to FILE, then sleeps itself (a tree of two)
//   --child-write-lineage FILE    writes its own pid and its ancestors' pids, one per line
//   --child-print-bytes N         prints N bytes "x" to standard output, then exits with code 3
//   --child-spawn-guard FILE HOW  starts a copy of itself with --child-guard-parent FILE HOW,
//                                 then sleeps
//   --child-guard-parent FILE HOW as a run would, stops its own parent: HOW "wait" waits for
//                                 it to exit, "reported" names it in a health file FILE.health,
//                                 "sweep" sweeps the folder this program lies in; then writes
//                                 "done" to FILE
//   --child-hold-lock INBOX FILE  takes the update lock of INBOX, writes "held" (or "not held")
//                                 to FILE, then sleeps holding it
//   --child-read-new-file PATH N FILE  as a virus scanner does: writes "watching" to FILE, then
//                                 opens PATH for reading, shared for reading only, as soon as it
//                                 appears, writes "holding" to FILE and holds it for N ms
//   --child-lock-rounds INBOX N FILE  N times tries to take the update lock of INBOX and, while
//                                 it holds it, appends "+{pid}" and "-{pid}" lines to FILE (a
//                                 failure: "!{error}"); then exits
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/program_args.h"
#include "process/app_sweep.h"
#include "process/process_control.h"
#include "process/update_lock.h"
#include "records/json_records.h"

namespace {

constexpr const char* kUpdateVariables[] = {
    "BRISVANE_UPDATE_TRANSACTION", "BRISVANE_UPDATE_HEALTH_FILE", "BRISVANE_UPDATE_VERSION",
    "BRISVANE_UPDATE_BUILD_ID",    "BRISVANE_UPDATE_CREATED_AT",
};

// Writes the health text through a temporary file, so the reader sees all of it or none.
int write_health(const std::string& text) {
  using namespace brisvane;
  auto target = get_env("BRISVANE_UPDATE_HEALTH_FILE");
  if (!target) return 3;
  if (auto delay = get_env("BRISVANE_TEST_CHILD_HEALTH_DELAY_MS")) {
    sleep_millis(std::stoull(*delay));
  }
  std::filesystem::path path = path_from_text(*target);
  std::filesystem::path temporary = path;
  temporary += ".child-tmp";
  if (!write_file(temporary, text)) return 1;
  return rename_replace(temporary, path) ? 0 : 1;
}

// A sleeping test process never outlives a forgotten test by more than this.
constexpr std::uint64_t kLongestSleepMs = 600000;

// Writes `text` aside and moves it into place, so the test reads all of it or nothing.
bool report(const std::filesystem::path& ready, const std::string& text) {
  using namespace brisvane;
  std::filesystem::path written = ready;
  written += ".child-tmp";
  return write_file(written, text) && rename_replace(written, ready);
}

// Runs one of the process-control modes; nothing when `args` asks for none.
std::optional<int> run_process_mode(const std::vector<std::string>& args) {
  using namespace brisvane;
  if (args.size() == 3 && args[0] == "--child-spawn-guard") {
    ProcessSpec guard;
    guard.program = current_executable();
    guard.args = {"--child-guard-parent", args[1], args[2]};
    if (!start_detached(guard)) return 1;
    sleep_millis(kLongestSleepMs);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--child-guard-parent") {
    // Short waits: the parent never exits by itself.
    AgentTimings timings;
    timings.exit_wait = std::chrono::milliseconds(300);
    timings.process_poll = std::chrono::milliseconds(50);
    timings.kill_wait = std::chrono::milliseconds(2000);
    timings.reported_app_wait = std::chrono::milliseconds(2000);
    std::vector<std::uint32_t> ancestors = ancestor_pids();
    if (ancestors.empty()) return 1;
    std::filesystem::path done = path_from_text(args[1]);
    if (args[2] == "wait") {
      wait_for_app_exit(ancestors.front(), timings);
    } else if (args[2] == "sweep") {
      timings.sweep_pause = std::chrono::milliseconds(50);
      sweep_app_directory(current_executable().parent_path(), timings);
    } else {
      std::filesystem::path health = done;
      health += ".health";
      HealthRecord record;
      record.status = "healthy";
      record.pid = ancestors.front();
      if (!write_file(health, format_health_record(record))) return 1;
      stop_reported_app(health, timings);
    }
    return write_file(done, "done") ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "--child-hold-lock") {
    auto lock = acquire_update_lock(path_from_text(args[1]));
    const bool held = lock && lock->has_value();
    if (!report(path_from_text(args[2]), held ? "held" : "not held")) return 1;
    sleep_millis(kLongestSleepMs);
    return 0;
  }
  if (args.size() == 4 && args[0] == "--child-read-new-file") {
    const std::filesystem::path watched = path_from_text(args[1]);
    const std::filesystem::path ready = path_from_text(args[3]);
    if (!report(ready, "watching")) return 1;
    const std::uint64_t give_up = monotonic_millis() + kLongestSleepMs;
    for (;;) {
      if (auto held = File::open_read_held(watched)) {
        if (!report(ready, "holding")) return 1;
        sleep_millis(std::min<std::uint64_t>(std::stoull(args[2]), kLongestSleepMs));
        return 0;
      }
      if (monotonic_millis() > give_up) return 1;
      sleep_millis(1);
    }
  }
  if (args.size() == 4 && args[0] == "--child-lock-rounds") {
    const std::filesystem::path inbox = path_from_text(args[1]);
    const std::filesystem::path trace = path_from_text(args[3]);
    const std::string pid = std::to_string(current_pid());
    for (std::uint64_t round = std::stoull(args[2]); round > 0; --round) {
      auto lock = acquire_update_lock(inbox);
      if (!lock) {
        if (!append_to_file(trace, "!" + lock.error().message + "\n")) return 1;
        continue;
      }
      if (!lock->has_value()) continue;
      // Held across a pause, so a second holder would have time to write between the two.
      if (!append_to_file(trace, "+" + pid + "\n")) return 1;
      sleep_millis(1);
      if (!append_to_file(trace, "-" + pid + "\n")) return 1;
    }
    return 0;
  }
  if (args.size() != 2) return std::nullopt;
  if (args[0] == "--child-sleep-ms") {
    sleep_millis(std::min<std::uint64_t>(std::stoull(args[1]), kLongestSleepMs));
    return 0;
  }
  if (args[0] == "--child-spawn-sleeper") {
    ProcessSpec sleeper;
    sleeper.program = current_executable();
    sleeper.args = {"--child-sleep-ms", std::to_string(kLongestSleepMs)};
    auto pid = start_detached(sleeper);
    if (!pid || !write_file(path_from_text(args[1]), std::to_string(*pid))) return 1;
    sleep_millis(kLongestSleepMs);
    return 0;
  }
  if (args[0] == "--child-print-bytes") {
    const std::string chunk(65536, 'x');
    for (std::uint64_t left = std::stoull(args[1]); left > 0;) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      std::fwrite(chunk.data(), 1, count, stdout);
      left -= count;
    }
    std::fflush(stdout);
    return 3;
  }
  if (args[0] == "--child-write-lineage") {
    std::string report = std::to_string(current_pid()) + "\n";
    for (std::uint32_t pid : ancestor_pids()) report += std::to_string(pid) + "\n";
    return write_file(path_from_text(args[1]), report) ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisvane;
  if (auto code = run_process_mode(program_arguments(argc, argv))) return *code;
  auto output = get_env("BRISVANE_TEST_CHILD_OUTPUT");
  if (!output) return 2;
  std::string report;
  for (const std::string& arg : program_arguments(argc, argv)) report += "arg=" + arg + "\n";
  std::error_code error;
  report += "cwd=" + path_to_text(std::filesystem::current_path(error)) + "\n";
  for (const char* name : kUpdateVariables) {
    if (auto value = get_env(name)) report += std::string("env ") + name + "=" + *value + "\n";
  }
  if (!write_file(path_from_text(*output), report)) return 1;
  if (auto health = get_env("BRISVANE_TEST_CHILD_HEALTH")) return write_health(*health);
  return 0;
}
