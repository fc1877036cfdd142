// Times one whole update of an app root, in-process, through the agent's own API: either the
// run as the program makes it (agent_main), or its phases one after the other. Every figure is
// taken with the monotonic clock; the peak resident memory of this process (the agent; the
// started app is a process of its own) is read after each step.
//
// Usage: update_bench whole APP_DIR VERSION [--no-waits]
//        update_bench phases APP_DIR VERSION
//   APP_DIR is an installed app root whose updata inbox holds the package (full or delta); VERSION is the
//   version the update must leave in app-product.json (the bench fails otherwise).
//   whole runs agent_main with the program's timings, or with --no-waits with every fixed
//   wait and poll cut to (nearly) nothing, so the difference of the two is the time the run
//   spends waiting by design. phases runs selection, extraction and proof, backup, the flush
//   of the backup to disk, apply and verification, start and confirmation, the flush of the
//   installed files and the removal of the workspace, with the program's timings.
// Prints one line per step: "{step} {milliseconds} ms {peak KiB} KiB".
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/package_hold.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process_tree.h"
#include "run/agent_main.h"
#include "run/package_selection.h"
#include "run/run_options.h"
#include "run/run_start.h"
#include "transaction/apply_update.h"
#include "transaction/backup.h"
#include "transaction/durability.h"
#include "transaction/extract_package.h"
#include "transaction/launch_health.h"
#include "ui/stage_report.h"

using namespace brisvane;

namespace {

// The process's peak resident set so far ("VmHWM" of /proc/self/status); 0 where the system
// has no such file.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int lines = 0; lines < 100 && std::getline(status, line); ++lines) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Prints the time since `start` for `step` and returns the current monotonic time.
std::uint64_t lap(const char* step, std::uint64_t start) {
  const std::uint64_t now = monotonic_millis();
  std::printf("%s %llu ms %ld KiB\n", step, static_cast<unsigned long long>(now - start), peak_kib());
  std::fflush(stdout);
  return now;
}

int failed(const char* step, const std::string& message) {
  std::fprintf(stderr, "update_bench: %s: %s\n", step, message.c_str());
  return 1;
}

// The timings of the program with every deliberate pause and poll interval made tiny; the
// time limits stay as they are.
RunOptions without_waits() {
  RunOptions options;
  using ms = std::chrono::milliseconds;
  options.timings.health_poll = ms(2);
  options.timings.held_file_first_pause = ms(1);
  options.timings.process_poll = ms(2);
  options.timings.exit_settle = ms(0);
  options.timings.sweep_pause = ms(0);
  options.timings.final_pause = ms(0);
  return options;
}

int check_installed(const std::filesystem::path& app, std::string_view version) {
  auto marker = read_app_marker(app);
  if (!marker) return failed("check", marker.error().message);
  if (marker->version != version) {
    return failed("check", "the app root holds version " + marker->version + ", not " + std::string(version));
  }
  return 0;
}

int run_whole(const std::filesystem::path& app, std::string_view version, bool no_waits) {
  const RunOptions options = no_waits ? without_waits() : RunOptions{};
  const std::uint64_t start = monotonic_millis();
  agent_main({"--app-dir", path_to_text(app), "--launcher-exe", std::string(DEFAULT_LAUNCHER_EXE)}, options);
  lap(no_waits ? "whole-no-waits" : "whole", start);
  return check_installed(app, version);
}

int run_phases(const std::filesystem::path& app, std::string_view version) {
  AgentArgs args;
  args.app_dir = app;
  args.inbox = app / std::string(UPDATE_INBOX_NAME);
  const AgentTimings& timings = DEFAULT_TIMINGS;
  const std::string transaction_id = make_transaction_id(wall_clock_millis(), current_pid());

  std::uint64_t start = monotonic_millis();
  auto inbox = check_app_dir_and_inbox(args);
  if (!inbox) return failed("selection", inbox.error().message);
  auto chosen = select_package(args, transaction_id);
  if (!chosen) return failed("selection", chosen.error().message);
  if (!*chosen) return failed("selection", "another agent holds the update lock");
  auto& selected = *chosen;
  start = lap("selection", start);

  const PackageCandidate& candidate = selected->candidate;
  const TransactionWorkspace& workspace = selected->workspace;
  // A delta package takes its unchanged and patched files from the installed app, as the run does.
  auto payload = extract_package(candidate, selected->marker, workspace.extract_dir, app);
  // As the run does: the package goes, and the signature checked beside the extraction is in.
  release_package(selected->candidate);
  if (Status proved = await_package_proof(candidate); !proved) return failed("signature", proved.error().message);
  if (!payload) return failed("extraction", payload.error().message);
  start = lap("extraction", start);

  if (Status backup = take_backup(app, workspace.backup_dir, BackupScope::of(candidate.manifest)); !backup) {
    return failed("backup", backup.error().message);
  }
  start = lap("backup", start);
  if (Result<bool> flushed = flush_volume(workspace.backup_dir); !flushed) {
    return failed("backup flush", flushed.error().message);
  }
  start = lap("backup-flush", start);

  const StageReporter reporter{std::nullopt, transaction_id, candidate.manifest.version, candidate.zip_path};
  if (Status applied = apply_update(reporter, candidate.manifest, *payload, app, workspace.backup_dir, timings); !applied) {
    return failed("apply", applied.error().message);
  }
  start = lap("apply", start);

  std::optional<std::uint32_t> started_pid;
  if (Status started = start_and_confirm(reporter, candidate.manifest, app, workspace.health_file, started_pid, timings);
      !started) {
    return failed("start", started.error().message);
  }
  start = lap("start", start);
  (void)remove_path(workspace.root);
  lap("cleanup", start);
  return check_installed(app, version);
}

// The new version runs on after it has confirmed, as an installed app does; it is stopped once
// the figures are taken, so that no run's app is left running into the next run.
int after_stopping_the_app(const std::filesystem::path& app, int code) {
  if (auto root = canonical_path(app)) end_processes_under(*root, {});
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc >= 4 && mode == "whole" && (argc == 4 || std::string_view(argv[4]) == "--no-waits")) {
    const std::filesystem::path app = path_from_text(argv[2]);
    return after_stopping_the_app(app, run_whole(app, argv[3], argc == 5));
  }
  if (argc == 4 && mode == "phases") {
    const std::filesystem::path app = path_from_text(argv[2]);
    return after_stopping_the_app(app, run_phases(app, argv[3]));
  }
  std::fprintf(stderr,
               "usage: update_bench whole APP_DIR VERSION [--no-waits]\n"
               "       update_bench phases APP_DIR VERSION\n");
  return 2;
}
