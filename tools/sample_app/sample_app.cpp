// The sample application: starts the agent when a package waits, and reports its health
// when the agent starts it as a new version.
#include "sample_app/sample_app.h"

#include "intake/app_marker.h"
#include "intake/inbox.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/atomic_write.h"
#include "records/relative_path.h"
#include "records/state_dir.h"
#include "sample_app/sample_behavior.h"

namespace brisvane {

namespace {

constexpr std::string_view HELP =
    "Usage: brisvane-sample-app [--skip-update-once]\n"
    "\n"
    "A small application that follows the Brisvane update agent's application contract.\n"
    "\n"
    "Started by a user, it reads app-product.json beside it; when the updata folder holds a\n"
    "ZIP package it starts the update agent named there with --app-dir, --wait-pid and\n"
    "--launcher-exe, and exits so the agent can replace its files.\n"
    "\n"
    "Started by the agent as a new version (--skip-update-once with BRISVANE_UPDATE_HEALTH_FILE\n"
    "set), it writes its health record. What it reports comes from sample-app-behavior.json\n"
    "beside it, for example:\n"
    "  {\"startup\": \"failed\", \"message\": \"database is locked\", \"stayAliveSeconds\": 5}\n"
    "startup is healthy (default), failed, silent (writes nothing), wrong-version (reports\n"
    "reportedVersion) or exit (exits at once with code 1); stayAliveSeconds keeps the process\n"
    "running that long after its work, in every mode.\n"
    "\n"
    "Each start is noted in sample-app.log in the state root (BRISVANE_STATE_DIR).\n"
    "\n"
    "  --skip-update-once   do not look for updates (the agent passes it)\n"
    "  -h, --help           show this help\n";

void note(std::string_view message) {
  const std::filesystem::path log = sample_app_log_path();
  (void)create_folders(log.parent_path());
  (void)append_to_file(log, format_log_entry(wall_clock_seconds(), message));
}

void stay_alive(const SampleBehavior& behavior) {
  if (behavior.stay_alive_seconds > 0) sleep_millis(std::uint64_t{behavior.stay_alive_seconds} * 1000);
}

int report_health(const SampleAppContext& context, const SampleBehavior& behavior, std::ostream& err) {
  if (behavior.startup == StartupReport::ExitAtOnce) {
    note("new version " + context.update_version.value_or("?") + " exits at once without reporting");
    return 1;
  }
  const std::optional<HealthRecord> record = health_record_for(behavior, context.pid, context.update_version);
  if (record) {
    const std::filesystem::path path = path_from_text(*context.health_file);
    if (Status written = replace_file_contents(path, format_health_record(*record)); !written) {
      err << "brisvane-sample-app: cannot write the health file " << *context.health_file << ": "
          << written.error().message << "\n";
      return 1;
    }
    note("new version " + context.update_version.value_or("?") + " reported " + record->status.value_or("") +
         (record->version ? " " + *record->version : std::string()) + " to " + *context.health_file);
  } else {
    note("new version " + context.update_version.value_or("?") + " started and reports nothing");
  }
  stay_alive(behavior);
  return 0;
}

int start_agent_if_needed(const SampleAppContext& context, const SampleBehavior& behavior, std::ostream& out,
                          std::ostream& err) {
  const std::filesystem::path app_root = context.program.parent_path();
  auto marker = read_app_marker(app_root);
  if (!marker) {
    err << "brisvane-sample-app: " << marker.error().message << "\n";
    return 1;
  }
  // A missing inbox simply means that nothing waits.
  auto packages = list_inbox_packages(app_root / "updata");
  if (!packages || packages->empty()) {
    out << "Brisvane sample app " << marker->version << ": no update waiting\n";
    note("version " + marker->version + " started; no update waiting");
    stay_alive(behavior);
    return 0;
  }
  const std::string own_name = path_to_text(context.program.filename());
  auto agent = start_detached(agent_start_spec(app_root, *marker, context.pid, own_name));
  if (!agent) {
    err << "brisvane-sample-app: cannot start the update agent "
        << path_to_text(join_relative(app_root, to_relative_path(marker->updater_exe))) << ": "
        << agent.error().message << "\n";
    return 1;
  }
  out << "Brisvane sample app " << marker->version << ": update package waiting; started the update agent (pid "
      << *agent << ") and exiting\n";
  note("version " + marker->version + " started the update agent (pid " + std::to_string(*agent) + ")");
  stay_alive(behavior);
  return 0;
}

}  // namespace

ProcessSpec agent_start_spec(const std::filesystem::path& app_root, const ProductMarker& marker, std::uint32_t pid,
                             const std::string& own_file_name) {
  ProcessSpec launch;
  launch.program = join_relative(app_root, to_relative_path(marker.updater_exe));
  launch.args = {"--app-dir", path_to_text(app_root), "--wait-pid", std::to_string(pid), "--launcher-exe",
               own_file_name};
  launch.working_dir = app_root;
  return launch;
}

std::filesystem::path sample_app_log_path() {
  return state_dir().parent_path() / std::string(SAMPLE_APP_LOG_FILE_NAME);
}

int run_sample_app(const SampleAppContext& context, std::ostream& out, std::ostream& err) {
  bool skip_update = false;
  for (const std::string& arg : context.args) {
    if (arg == "-h" || arg == "--help") {
      out << HELP;
      return 0;
    }
    if (arg == SKIP_UPDATE_ONCE) {
      skip_update = true;
      continue;
    }
    err << "brisvane-sample-app: unknown argument " << arg << "\nRun \"brisvane-sample-app --help\" for usage.\n";
    return 2;
  }

  auto behavior = load_sample_behavior(context.program.parent_path());
  if (!behavior) {
    err << "brisvane-sample-app: " << behavior.error().message << "\n";
    // A new version that cannot read its own configuration refuses its start, so the agent
    // rolls back instead of waiting four minutes.
    if (skip_update && context.health_file) {
      HealthRecord failed{"failed", context.pid, context.update_version, behavior.error().message};
      (void)replace_file_contents(path_from_text(*context.health_file), format_health_record(failed));
    }
    return 1;
  }
  if (skip_update && context.health_file) return report_health(context, *behavior, err);
  if (skip_update) {
    out << "Brisvane sample app: started with --skip-update-once; not looking for updates\n";
    note("started with --skip-update-once; not looking for updates");
    stay_alive(*behavior);
    return 0;
  }
  return start_agent_if_needed(context, *behavior, out, err);
}

}  // namespace brisvane
