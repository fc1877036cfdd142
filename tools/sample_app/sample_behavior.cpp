// How the sample app behaves when the agent starts it as a new version.
#include "sample_app/sample_behavior.h"

#include "base/text_file.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_reader.h"

namespace brisvane {

namespace {

// Matching is exact and case-sensitive, so "Healthy" yields nullopt just as a misspelt word does.
// read_members turns that into an error that lists the accepted words; a word added here needs
// adding to that message too.
std::optional<StartupReport> startup_from_word(std::string_view word) {
  if (word == "healthy") return StartupReport::Healthy;
  if (word == "failed") return StartupReport::Failed;
  if (word == "silent") return StartupReport::Silent;
  if (word == "wrong-version") return StartupReport::WrongVersion;
  if (word == "exit") return StartupReport::ExitAtOnce;
  if (word == "crash") return StartupReport::Crash;
  if (word == "launch") return StartupReport::Launch;
  return std::nullopt;
}

// A string that may also be given as null.
JsonResult<std::optional<std::string>> read_optional_string(JsonReader& reader) {
  // Three outcomes matter here: a read error, a null that ends the read with an unset optional,
  // and no null, in which case the value is still to be read as a string.
  auto is_null = reader.read_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) return std::optional<std::string>();
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Fills `behavior` key by key in whatever order the text gives them; fields whose keys are absent
// keep the defaults from the struct. An error can leave `behavior` half filled, which does no harm
// because parse_sample_behavior then returns the error instead.
JsonResult<void> read_members(JsonReader& reader, SampleBehavior& behavior) {
  bool first = true;
  // Separate flags are needed because the fields cannot show that a key was already read:
  // `"message": null` leaves the optional unset, exactly as if the key were absent.
  bool seen_startup = false, seen_message = false, seen_version = false, seen_stay = false,
       seen_program = false, seen_delay = false, seen_migrate = false, seen_how = false, seen_feed = false;
  auto duplicate = [](std::string_view key) {
    return std::unexpected(JsonError{"duplicate field `" + std::string(key) + "`", std::nullopt});
  };
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(key.error());
    // A successful read without a key means the object has no more members. Closing it is left to
    // end_container in the caller.
    if (!*key) return {};
    if (auto colon = reader.read_colon(); !colon) return colon;
    const std::string& name = **key;
    if (name == "startup") {
      // std::exchange sets the flag and returns its earlier value, so the first "startup" passes
      // and the second is refused before its value is read, even if both say "healthy". The other
      // known keys follow the same pattern.
      if (std::exchange(seen_startup, true)) return duplicate(name);
      auto word = reader.read_string();
      if (!word) return std::unexpected(word.error());
      auto startup = startup_from_word(*word);
      // An unknown word must not fall through to the default, or a mistyped scenario would run as
      // a healthy start.
      if (!startup) {
        return std::unexpected(JsonError{"unknown startup behaviour: " + *word +
                                             " (use healthy, failed, silent, wrong-version, exit, crash or launch)",
                                         std::nullopt});
      }
      behavior.startup = *startup;
    } else if (name == "message") {
      if (std::exchange(seen_message, true)) return duplicate(name);
      auto text = read_optional_string(reader);
      if (!text) return std::unexpected(text.error());
      behavior.message = std::move(*text);
    } else if (name == "reportedVersion") {
      if (std::exchange(seen_version, true)) return duplicate(name);
      auto text = read_optional_string(reader);
      if (!text) return std::unexpected(text.error());
      behavior.reported_version = std::move(*text);
    } else if (name == "program") {
      if (std::exchange(seen_program, true)) return duplicate(name);
      auto text = read_optional_string(reader);
      if (!text) return std::unexpected(text.error());
      behavior.program = std::move(*text);
    } else if (name == "reportDelayMs") {
      if (std::exchange(seen_delay, true)) return duplicate(name);
      auto millis = reader.read_u32();
      if (!millis) return std::unexpected(millis.error());
      behavior.report_delay_ms = *millis;
    } else if (name == "migrate") {
      if (std::exchange(seen_migrate, true)) return duplicate(name);
      auto text = read_optional_string(reader);
      if (!text) return std::unexpected(text.error());
      behavior.migrate = std::move(*text);
    } else if (name == "migrateHow") {
      if (std::exchange(seen_how, true)) return duplicate(name);
      auto word = reader.read_string();
      if (!word) return std::unexpected(word.error());
      // The word has to be checked before the assignment below, which would turn any word other
      // than "in-place" into false and so into a rename.
      if (*word != "rename" && *word != "in-place") {
        return std::unexpected(JsonError{"unknown migrateHow: " + *word + " (use rename or in-place)", std::nullopt});
      }
      behavior.migrate_in_place = *word == "in-place";
    } else if (name == "stayAliveSeconds") {
      if (std::exchange(seen_stay, true)) return duplicate(name);
      auto seconds = reader.read_u32();
      if (!seconds) return std::unexpected(seconds.error());
      // A given 0 is stored as a set value and differs from an absent key: with RunOn, 0 stops at
      // once while an absent key gives 30 seconds.
      behavior.stay_alive_seconds = *seconds;
    } else if (name == "feedUrl") {
      if (std::exchange(seen_feed, true)) return duplicate(name);
      auto text = read_optional_string(reader);
      if (!text) return std::unexpected(text.error());
      behavior.feed_url = std::move(*text);
    } else if (auto skipped = reader.skip_value(); !skipped) {
      // The value of an unknown key still has to be consumed, or the next round would look for a
      // key in the middle of it. Such keys have no flag, so this function does not check them for
      // repeats.
      return skipped;
    }
  }
}

}  // namespace

Result<SampleBehavior> parse_sample_behavior(std::string_view bytes) {
  JsonReader reader(bytes);
  SampleBehavior behavior;
  auto shape = reader.begin_record("struct SampleBehavior");
  if (!shape) return std::unexpected(reader.to_error(shape.error()));
  // begin_record can also accept a sequence for a record; this format takes only the object form,
  // since read_members works by key.
  if (*shape != JsonShape::kObject) {
    return std::unexpected(
        reader.to_error(JsonError{"invalid type: sequence, expected struct SampleBehavior", std::nullopt}));
  }
  // read_members runs first, as an argument, and its result is handed to end_container, so one
  // check covers both a bad member and a badly closed object.
  auto closed = reader.end_container(JsonShape::kObject, read_members(reader, behavior));
  if (!closed) return std::unexpected(reader.to_error(closed.error()));
  if (auto end = reader.end_input(); !end) return std::unexpected(reader.to_error(end.error()));
  // This check waits until the whole object is read because "program" may come after "startup". A
  // null program counts as unset and fails here too.
  if (behavior.startup == StartupReport::Launch && !behavior.program) {
    return make_error("startup launch needs a program");
  }
  return behavior;
}

std::uint32_t stay_alive_seconds_for(const SampleBehavior& behavior, AfterWork after) {
  // Tests whether the optional is set, not whether it is nonzero, so an explicit 0 overrides the
  // 30 seconds of RunOn, and an explicit 5 also keeps an Exit case running for 5.
  if (behavior.stay_alive_seconds) return *behavior.stay_alive_seconds;
  return after == AfterWork::RunOn ? RUNNING_APP_SECONDS : 0;
}

// Everything but the two named values maps to Exit, including Launch and any enumerator added
// later.
AfterWork after_report(StartupReport startup) {
  return startup == StartupReport::Healthy || startup == StartupReport::WrongVersion ? AfterWork::RunOn
                                                                                     : AfterWork::Exit;
}

Result<SampleBehavior> load_sample_behavior(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / std::string(SAMPLE_BEHAVIOR_FILE_NAME);
  // Only an absent file means the defaults. One that exists but cannot be read or parsed is an
  // error, so a broken scenario is not mistaken for a healthy one.
  if (!path_exists(path)) return SampleBehavior{};
  auto text = read_utf8_file(path);
  if (!text) return make_error(path_to_text(path) + ": " + text.error().message);
  auto behavior = parse_sample_behavior(*text);
  if (!behavior) return make_error(path_to_text(path) + ": " + behavior.error().message);
  return behavior;
}

// Builds the record only; writing it and waiting out `report_delay_ms` are left to the caller.
std::optional<HealthRecord> health_record_for(const SampleBehavior& behavior, std::uint32_t pid,
                                              const std::optional<std::string>& given_version) {
  HealthRecord record;
  record.pid = pid;
  // Copied as given, so without a given version the healthy and failed records carry none.
  record.version = given_version;
  switch (behavior.startup) {
    case StartupReport::Healthy:
      record.status = "healthy";
      return record;
    case StartupReport::Failed:
      record.status = "failed";
      // `message` is used in this case alone; one set alongside another startup value has no
      // effect on the record.
      record.message = behavior.message;
      return record;
    case StartupReport::WrongVersion:
      record.status = "healthy";
      // Only the version departs from a healthy report: given "2.0.0" and no `reported_version`,
      // the record says healthy with "0.0.0-unexpected". The two versions are not compared, so a
      // `reported_version` equal to the given one produces the same record as Healthy.
      record.version = behavior.reported_version.value_or("0.0.0-unexpected");
      return record;
    // These values are listed rather than covered by a default, which lets compilers warn when a
    // new enumerator is not handled.
    case StartupReport::Silent:
    case StartupReport::ExitAtOnce:
    case StartupReport::Crash:
    case StartupReport::Launch:
      return std::nullopt;
  }
  // Reached only if `startup` holds a value outside the enumerators; it keeps every path returning
  // something.
  return std::nullopt;
}

}  // namespace brisvane
