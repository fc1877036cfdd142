// How the sample app behaves when the agent starts it as a new version, read from a JSON file
// beside the program so one binary serves every test scenario.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

inline constexpr std::string_view SAMPLE_BEHAVIOR_FILE_NAME = "sample-app-behavior.json";

// What a freshly installed version reports to the agent.
enum class StartupReport {
  Healthy,       // "healthy" with the version it was given
  Failed,        // "failed", with `message` when set
  Silent,        // writes nothing
  WrongVersion,  // "healthy" with `reported_version` instead of the version it was given
  ExitAtOnce,    // writes nothing and exits with code 1 at once
  Crash,         // writes nothing and crashes at once (crash_now)
  Launch,        // starts `program` as the new version, as a launcher does, and exits
};

struct SampleBehavior {
  StartupReport startup = StartupReport::Healthy;
  std::optional<std::string> message;           // for Failed
  std::optional<std::string> reported_version;  // for WrongVersion; "0.0.0-unexpected" when unset
  std::optional<std::string> program;           // for Launch: a path relative to the app root
  std::uint32_t report_delay_ms = 0;            // how long a new version takes before its report
  // A file (relative to the app folder) a new version rewrites before its report, as a version
  // that migrates its configuration does: "migrated by {version}\n", through a temporary file
  // renamed over it, or written in place with `migrate_in_place`.
  std::optional<std::string> migrate;
  bool migrate_in_place = false;
  // How long the process keeps running after it has done its work, in every mode; unset means
  // the mode's own default (see stay_alive_seconds_for).
  std::optional<std::uint32_t> stay_alive_seconds;
  // A release feed the app checks at start when no update waits; it downloads what the feed
  // offers into the inbox and then starts the agent.
  std::optional<std::string> feed_url;
};

// How long the app keeps running by default once it runs as the application: a version that
// confirmed its start, one restarted after a failed update, one that found no update.
inline constexpr std::uint32_t RUNNING_APP_SECONDS = 30;

// What the app does once its work in a mode is done.
enum class AfterWork {
  RunOn,  // it is the running application now
  Exit,   // it handed over to the agent, or its start failed: a real app exits
};

// The seconds to keep running: `stay_alive_seconds` when set, else RUNNING_APP_SECONDS for
// RunOn and 0 for Exit.
std::uint32_t stay_alive_seconds_for(const SampleBehavior& behavior, AfterWork after);

// What a new version does after its report: a version that believes it started well
// (healthy, wrong-version) runs on; one that failed or stays silent exits.
AfterWork after_report(StartupReport startup);

// Reads the behaviour file's text: a JSON object with the optional keys "startup" ("healthy",
// "failed", "silent", "wrong-version", "exit", "crash" or "launch"), "message",
// "reportedVersion", "program", "migrate" (a relative path), "migrateHow" ("rename", the
// default, or "in-place"),
// "reportDelayMs" and "stayAliveSeconds" (both unsigned 32-bit) and "feedUrl"; unknown keys are
// ignored. Fails with the JSON reader's message, "duplicate field `{key}`", or "unknown
// startup behaviour: {word} (use healthy, failed, silent, wrong-version, exit, crash or
// launch)", followed by the position, or with "startup launch needs a program".
Result<SampleBehavior> parse_sample_behavior(std::string_view bytes);

// The behaviour file in `folder`; the defaults (healthy, no delay) when there is none. Fails
// with "{path}: {error}" when it cannot be read or parsed.
Result<SampleBehavior> load_sample_behavior(const std::filesystem::path& folder);

// The health record a new version writes for `behavior`, given its own pid and the
// BRISVANE_UPDATE_VERSION it was started with; nothing for Silent, ExitAtOnce, Crash and Launch.
std::optional<HealthRecord> health_record_for(const SampleBehavior& behavior, std::uint32_t pid,
                                              const std::optional<std::string>& given_version);

}  // namespace brisvane
