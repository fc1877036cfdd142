// The sample application: starts the agent when a package or an interrupted update waits, and
// reports its health when the agent starts it as a new version, both through the application
// library.
#include "sample_app/sample_app.h"

#include "app_kit/brisvane_app.h"
#include "base/app_paths.h"
#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "records/agent_log.h"
#include "records/state_dir.h"
#include "sample_app/crash.h"
#include "sample_app/feed_update.h"
#include "sample_app/held_resources.h"
#include "sample_app/sample_behavior.h"

namespace brisvane {

namespace {

// The text repeats modes, file names and default times that the code decides, so a change to those
// needs a change here as well.
constexpr std::string_view HELP =
    "Usage: brisvane-sample-app [--skip-update-once]\n"
    "\n"
    "A small application that follows the Brisvane update agent's application contract.\n"
    "\n"
    "Started by a user, it reads app-product.json beside it; when the updata folder holds a\n"
    "package the agent would install, or the journal of an interrupted update\n"
    "(.update-agent.journal), it starts the update agent named there with --app-dir,\n"
    "--wait-pid and --launcher-exe, and exits so the agent can replace its files.\n"
    "\n"
    "Started by the agent as a new version (--skip-update-once with BRISVANE_UPDATE_HEALTH_FILE\n"
    "set), it writes its health record. What it reports comes from sample-app-behavior.json\n"
    "beside it, for example:\n"
    "  {\"startup\": \"failed\", \"message\": \"database is locked\", \"stayAliveSeconds\": 5}\n"
    "startup is healthy (default), failed, silent (writes nothing), wrong-version (reports\n"
    "reportedVersion), exit (exits at once with code 1), crash (crashes at once) or launch\n"
    "(starts the program named by \"program\", relative to its folder, as the new version and\n"
    "exits, as a launcher does); reportDelayMs delays the report; migrate names a file, relative\n"
    "to its folder, that it rewrites first (\"migrated by {version}\"), through a renamed\n"
    "temporary file, or in place with \"migrateHow\": \"in-place\".\n"
    "\n"
    "Like a real application it keeps running once it runs as the application: a new version\n"
    "that confirmed its start, an app restarted after a failed update and one that found no\n"
    "update run on for 30 seconds; after starting the agent, or after reporting a failed or no\n"
    "start, it exits at once. stayAliveSeconds sets that time for every mode.\n"
    "With \"feedUrl\" (an https:// release feed, or http:// on this machine) and no update\n"
    "waiting, it first checks that feed, downloads the package it offers into updata with a\n"
    "progress line (a cut download goes on at the next start), and then starts the agent.\n"
    "While it runs it holds its own executable, keeps brisvane-sample-plugin.dll (.so on\n"
    "Linux) from its folder loaded, and keeps sample-app.dat beside it open for reading and\n"
    "writing (created when missing; on Windows shared with others for reading only). Without\n"
    "its plugin it does not start; a new version then reports \"failed\" with the reason.\n"
    "\n"
    "Each start is noted in sample-app.log in the state root (BRISVANE_STATE_DIR).\n"
    "\n"
    "  --skip-update-once   do not look for updates (the agent passes it)\n"
    "  -h, --help           show this help\n";

// Both results are dropped on purpose: a log that cannot be written must not change how the app
// starts or what it reports. The folder is created first because the log may be the first thing
// written there.
void note(std::string_view message) {
  const std::filesystem::path log = sample_app_log_path();
  (void)create_folders(log.parent_path());
  (void)append_to_file(log, format_log_entry(wall_clock_seconds(), message));
}

// What the app holds while it runs, released when it exits.
struct HeldWhileRunning {
  // Members are destroyed in reverse order, so the data file is closed before the plugin is
  // unloaded.
  LoadedLibrary plugin;
  HeldFile data;
};

// Takes both or neither. When the plugin fails to load, the data file is not opened, and so not
// created either; when the data file fails, the plugin loaded here is released on return.
Result<HeldWhileRunning> take_hold(const std::filesystem::path& app_root) {
  ASSIGN_OR_RETURN(LoadedLibrary plugin, LoadedLibrary::load(sample_plugin_path(app_root)));
  ASSIGN_OR_RETURN(HeldFile data, HeldFile::open(app_root / std::string(SAMPLE_DATA_FILE_NAME)));
  return HeldWhileRunning{std::move(plugin), std::move(data)};
}

// Keeps the process (and what it holds) running for `seconds`, noting its start and end so a
// reader of the log can tell whether it still runs.
void run_on(const SampleAppContext& context, std::uint32_t seconds) {
  // Zero means exit at once, so the log gets neither the start nor the end line.
  if (seconds == 0) return;
  const std::string pid = std::to_string(context.pid);
  note("pid " + pid + " runs on for " + std::to_string(seconds) + " s with " +
       path_to_text(sample_plugin_path(context.program.parent_path()).filename()) + " loaded and " +
       std::string(SAMPLE_DATA_FILE_NAME) + " open");
  // Widened before multiplying: 5,000,000 s would be 5,000,000,000 ms, more than 32 bits can hold.
  sleep_millis(std::uint64_t{seconds} * 1000);
  note("pid " + pid + " exits after " + std::to_string(seconds) + " s");
}

// A start that cannot go on: the reason goes to `err`, and a new version refuses its start in
// its health file, so the agent rolls back instead of waiting four minutes.
int refuse_start(bool new_version, const Error& error, std::ostream& err) {
  err << "brisvane-sample-app: " << error.message << "\n";
  // A failure to report is ignored, since the reason is already on `err` and the process exits
  // with 1 either way.
  if (new_version) (void)brisvane_report_failed(error.message.c_str(), nullptr);
  return 1;
}

// Writes `record` (healthy or failed) through the application library.
brisvane_result report(const HealthRecord& record, brisvane_error* error) {
  // Any status other than "failed", a missing one included, is reported as healthy. A message or
  // version the record lacks is handed on as null.
  if (record.status == "failed") {
    return brisvane_report_failed(record.message ? record.message->c_str() : nullptr, error);
  }
  return brisvane_report_healthy(record.version ? record.version->c_str() : nullptr, error);
}

// As a launcher does: starts the real program (`program`, relative to the app root) as the
// new version, handing on what the agent gave this process, and exits without a report.
int launch_program(const SampleAppContext& context, const std::string& program, const std::string& who,
                   std::ostream& err) {
  ProcessSpec launch;
  launch.program = AppPaths(context.program.parent_path()).resolve(program);
  // Together with the health file variable below, this flag makes a sample app started here act as
  // the new version; without it the program would look for updates again.
  launch.args = {std::string(SKIP_UPDATE_ONCE)};
  launch.working_dir = context.program.parent_path();
  // A child is given only the update variables named here.
  for (const char* name : {"BRISVANE_UPDATE_TRANSACTION", "BRISVANE_UPDATE_HEALTH_FILE", "BRISVANE_UPDATE_VERSION",
                           "BRISVANE_UPDATE_BUILD_ID", "BRISVANE_UPDATE_CREATED_AT"}) {
    // A variable that is not set here is left out, so the child does not see it as present but
    // empty.
    if (std::optional<std::string> value = get_env(name)) launch.extra_env.emplace_back(name, *value);
  }
  // This process returns soon after, so the program has to run on without its parent. Success
  // means that it was started, not that it reported its health.
  Result<std::uint32_t> started = start_detached(launch);
  if (!started) {
    err << "brisvane-sample-app: cannot start " << program << ": " << started.error().message << "\n";
    return 1;
  }
  note(who + " started " + program + " (pid " + std::to_string(*started) + ") and exits");
  return 0;
}

// Rewrites the file the behaviour names as a version migrating its configuration would.
void migrate_file(const SampleAppContext& context, const SampleBehavior& behavior, const std::string& who,
                  std::ostream& err) {
  // The caller must have checked that `migrate` is set.
  const std::filesystem::path target = context.program.parent_path() / path_from_text(*behavior.migrate);
  const std::string text = "migrated by " + context.update_version.value_or("?") + "\n";
  // The lambda gives both ways of writing one status, and lets the macro inside return early
  // without leaving the outer function, which returns nothing.
  Status written = [&]() -> Status {
    if (behavior.migrate_in_place) return write_file(target, text);
    // The new text is written beside the target, as in "settings.json.migrating" for
    // "settings.json", and replaces it once complete. A failed write thus leaves the target as it
    // was.
    const std::filesystem::path temporary = with_suffix(target, ".migrating");
    RETURN_IF_ERROR(write_file(temporary, text));
    return rename_replace(temporary, target);
  }();
  if (!written) {
    err << "brisvane-sample-app: cannot migrate " << path_to_text(target) << ": " << written.error().message << "\n";
    // A failed migration is told on `err` but does not stop the start: the caller goes on to the
    // delay and the health report.
    return;
  }
  note(who + " migrated " + *behavior.migrate + (behavior.migrate_in_place ? " in place" : ""));
}

// The modes that end without a report from this process (exit, crash, launch) come first, so they
// neither migrate nor wait. The others migrate, wait, report and then run on, in that order.
int report_health(const SampleAppContext& context, const SampleBehavior& behavior, std::ostream& err) {
  const std::string who = "new version " + context.update_version.value_or("?") + " (pid " +
                          std::to_string(context.pid) + ")";
  if (behavior.startup == StartupReport::ExitAtOnce) {
    note(who + " exits at once without reporting");
    return 1;
  }
  if (behavior.startup == StartupReport::Crash) {
    // Logged beforehand, because the next call does not return.
    note(who + " crashes without reporting");
    crash_now();
  }
  // Relies on the loaded behaviour naming a program whenever its startup is Launch.
  if (behavior.startup == StartupReport::Launch) return launch_program(context, *behavior.program, who, err);
  // Runs before the report, so the file is already rewritten when the agent reads a healthy or
  // failed result.
  if (behavior.migrate) migrate_file(context, behavior, who, err);
  sleep_millis(behavior.report_delay_ms);
  // No record means the silent start: the app runs on and leaves the agent without an answer.
  const std::optional<HealthRecord> record = health_record_for(behavior, context.pid, context.update_version);
  if (record) {
    brisvane_error error;
    if (report(*record, &error) != BRISVANE_OK) {
      err << "brisvane-sample-app: " << error.message << "\n";
      // A report that could not be delivered ends the process at once, without the time it would
      // otherwise stay alive.
      return 1;
    }
    // The health file is set here, since the caller takes this path for no other start.
    note(who + " reported " + record->status.value_or("") +
         (record->version ? " " + *record->version : std::string()) + " to " + *context.health_file);
  } else {
    note(who + " started and reports nothing");
  }
  // How long to stay depends on what was reported: a confirmed version runs on like an
  // application, a refused one leaves, unless the behaviour sets its own time.
  run_on(context, stay_alive_seconds_for(behavior, after_report(behavior.startup)));
  return 0;
}

// Ends in one of three ways: nothing waits and the app runs on, the agent is started and the app
// leaves, or a step fails and it returns 1.
int start_agent_if_needed(const SampleAppContext& context, const SampleBehavior& behavior, std::ostream& out,
                          std::ostream& err) {
  const std::filesystem::path app_root = context.program.parent_path();
  // Read before anything else because the messages below name its version; a folder without a
  // readable marker stops here, before the library is asked.
  auto marker = read_app_marker(app_root);
  if (!marker) {
    err << "brisvane-sample-app: " << marker.error().message << "\n";
    return 1;
  }
  const std::string root_text = path_to_text(app_root);
  brisvane_waiting waiting = BRISVANE_NOTHING_WAITS;
  brisvane_error error;
  if (brisvane_update_waiting(root_text.c_str(), &waiting, &error) != BRISVANE_OK) {
    err << "brisvane-sample-app: " << error.message << "\n";
    return 1;
  }
  // The order of the conditions carries the logic. The feed is asked when nothing waits yet and a
  // URL is set, and the library is asked again after a successful download, which refreshes
  // `waiting`. When the fetch returns false, `waiting` keeps its value and the app runs on below.
  if (waiting == BRISVANE_NOTHING_WAITS && behavior.feed_url &&
      fetch_offered_update(app_root, *behavior.feed_url, out, err) &&
      brisvane_update_waiting(root_text.c_str(), &waiting, &error) != BRISVANE_OK) {
    err << "brisvane-sample-app: " << error.message << "\n";
    return 1;
  }
  if (waiting == BRISVANE_NOTHING_WAITS) {
    out << "Brisvane sample app " << marker->version << ": no update waiting\n";
    note("version " + marker->version + " started; no update waiting");
    run_on(context, stay_alive_seconds_for(behavior, AfterWork::RunOn));
    return 0;
  }
  // Just the file name, as the folder is passed separately as the root.
  const std::string own_name = path_to_text(context.program.filename());
  std::uint32_t agent = 0;
  if (brisvane_start_agent(root_text.c_str(), own_name.c_str(), &agent, &error) != BRISVANE_OK) {
    err << "brisvane-sample-app: " << error.message << "\n";
    return 1;
  }
  const bool interrupted = waiting == BRISVANE_INTERRUPTED_UPDATE_WAITS;
  out << "Brisvane sample app " << marker->version << (interrupted ? ": interrupted update waiting" : ": update package waiting")
      << "; started the update agent (pid "
      << agent << ") and exiting\n";
  note("version " + marker->version + " started the update agent (pid " + std::to_string(agent) + ")");
  // The plugin and data file stay held during this time, so a behaviour that sets a stay makes the
  // agent meet files still in use.
  run_on(context, stay_alive_seconds_for(behavior, AfterWork::Exit));
  return 0;
}

}  // namespace

std::filesystem::path sample_plugin_path(const std::filesystem::path& app_root) {
  return app_root / (std::string(SAMPLE_PLUGIN_STEM) + std::string(shared_library_suffix()));
}

// The log lies one level above the agent's state folder, beside it rather than in it.
std::filesystem::path sample_app_log_path() {
  return state_dir().parent_path() / std::string(SAMPLE_APP_LOG_FILE_NAME);
}

// Reads the arguments, loads the behaviour, takes hold of the plugin and data file, and then picks
// one of three modes. Returns 0 when the chosen mode succeeds, 1 when a start or report fails and
// 2 for an unknown argument.
int run_sample_app(const SampleAppContext& context, std::ostream& out, std::ostream& err) {
  bool skip_update = false;
  // Arguments are taken in order, so an unknown one before "--help" ends with 2 and the help is
  // not shown.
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

  const std::filesystem::path app_root = context.program.parent_path();
  // Both signs are needed. The flag without a health file is a plain restart, and a health file
  // without the flag is treated as a start by a user.
  const bool new_version = skip_update && context.health_file;
  auto behavior = load_sample_behavior(app_root);
  if (!behavior) return refuse_start(new_version, behavior.error(), err);
  // Must stay a named local of this function: it is released on return, so the library and file
  // remain in use through whichever mode runs below. Failing here still lets a new version refuse
  // its start.
  auto held = take_hold(app_root);
  if (!held) return refuse_start(new_version, held.error(), err);

  if (new_version) return report_health(context, *behavior, err);
  // Reached when there is no health file to write, as for an app restarted after a failed update.
  // Looking for updates here could start the agent again straight away.
  if (skip_update) {
    out << "Brisvane sample app: started with --skip-update-once; not looking for updates\n";
    note("started with --skip-update-once; not looking for updates");
    run_on(context, stay_alive_seconds_for(*behavior, AfterWork::RunOn));
    return 0;
  }
  return start_agent_if_needed(context, *behavior, out, err);
}

}  // namespace brisvane
