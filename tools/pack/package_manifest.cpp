// The manifest a package is built with: its fields from options and the folder's own marker,
// and the agent's rules applied to it before anything is written.
#include "pack/package_manifest.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "base/relative_path.h"
#include "intake/app_marker.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

// Every digest the pack tool writes has this length, so a manifest sized with placeholders
// has exactly the size of the final one.
const std::string PLACEHOLDER_DIGEST(64, '0');

// A value given as an option wins over the marker's, and an option given as an empty string still
// counts as given. A null `from_marker` means there is no second source, so the field fails with
// the option's name in the message.
Result<std::string> pick(const std::optional<std::string>& given, const std::string* from_marker,
                         std::string_view option) {
  if (given) return *given;
  if (from_marker != nullptr) return *from_marker;
  return make_error("missing --" + std::string(option) +
                    ": give it, or put an app-product.json that names it in the folder");
}

// Lowers only the letters A to Z of `piece`, so the match relies on MANIFEST_FILE_NAME being lower
// case itself. "Update-Info.JSON" matches; bytes outside A to Z must be equal as they are,
// whatever the locale.
bool is_manifest_piece(std::string_view piece) {
  if (piece.size() != MANIFEST_FILE_NAME.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != MANIFEST_FILE_NAME[i]) return false;
  }
  return true;
}

}  // namespace

Result<UpdateManifest> resolve_manifest(const ManifestFields& fields, const std::optional<ProductMarker>& marker,
                                        std::uint64_t now_seconds) {
  // Null without a marker, so each use below must test `k` before it takes the address of a
  // member.
  const ProductMarker* k = marker ? &*marker : nullptr;
  UpdateManifest m;
  m.format_version = 1;
  // The first field without a value ends the function. A request that lacks both channel and
  // version is therefore told about the channel only.
  ASSIGN_OR_RETURN(m.product, pick(fields.product, k ? &k->product : nullptr, "product"));
  ASSIGN_OR_RETURN(m.channel, pick(fields.channel, k ? &k->channel : nullptr, "channel"));
  // `pick` takes a pointer to a std::string and DEFAULT_ARCH is a string_view, so the default
  // needs a named string that lives through the call. The default counts only without a marker;
  // with one, the marker's arch is used.
  const std::string default_arch(DEFAULT_ARCH);
  ASSIGN_OR_RETURN(m.arch, pick(fields.arch, k ? &k->arch : &default_arch, "arch"));
  ASSIGN_OR_RETURN(m.version, pick(fields.version, k ? &k->version : nullptr, "version"));
  m.build_id = fields.build_id;
  // `omit_created_at` wins even over a given `created_at`. A given text is taken as it stands,
  // without being parsed here.
  if (!fields.omit_created_at) m.created_at = fields.created_at.value_or(format_iso8601_utc(now_seconds));
  m.min_updater_version = fields.min_updater_version.value_or(DEFAULT_MIN_UPDATER_VERSION);
  m.payload_root = fields.payload_root.value_or(".");
  ASSIGN_OR_RETURN(m.entry_exe, pick(fields.entry_exe, k ? &k->entry_exe : nullptr, "entry-exe"));
  ASSIGN_OR_RETURN(m.launcher_exe, pick(fields.launcher_exe, k ? &k->launcher_exe : nullptr, "launcher-exe"));
  ASSIGN_OR_RETURN(m.updater_exe, pick(fields.updater_exe, k ? &k->updater_exe : nullptr, "updater-exe"));
  m.preserve = fields.preserve;
  m.delete_paths = fields.delete_paths;
  return m;
}

std::vector<ManifestFile> inventory_of(const std::vector<SourceFile>& files) {
  std::vector<ManifestFile> inventory;
  inventory.reserve(files.size());
  for (const SourceFile& file : files) inventory.push_back({file.path, file.size, PLACEHOLDER_DIGEST});
  return inventory;
}

Status check_manifest_alone(const UpdateManifest& manifest) {
  ProductMarker agreeing;
  // The marker's own format number, which stays 1 even when the manifest is a delta with
  // DELTA_FORMAT_VERSION.
  agreeing.format_version = 1;
  agreeing.product = manifest.product;
  agreeing.channel = manifest.channel;
  agreeing.arch = manifest.arch;
  // A delta package applies to its base: the marker it meets is the base's.
  agreeing.version = manifest.base ? manifest.base->version : manifest.version;
  agreeing.entry_exe = manifest.entry_exe;
  agreeing.launcher_exe = manifest.launcher_exe;
  agreeing.updater_exe = manifest.updater_exe;
  return validate_manifest(manifest, agreeing);
}

Status check_no_manifest_name(const std::vector<ManifestFile>& files) {
  for (const ManifestFile& file : files) {
    const RelativePath pieces = to_relative_path(file.path);
    // An empty path has no last piece, so it must be tested before back(). Only the last piece
    // counts: "docs/Update-Info.json" is refused, while "update-info.json/readme.txt" passes.
    if (!pieces.empty() && is_manifest_piece(pieces.back())) {
      return make_error("a package cannot carry a file named update-info.json: " + file.path);
    }
  }
  return {};
}

Status check_manifest_size(const std::string& manifest_text) {
  if (manifest_text.size() <= MAX_MANIFEST_SIZE) return {};
  return make_error("update-info.json would be " + std::to_string(manifest_text.size()) +
                    " bytes; the agent reads at most " + std::to_string(MAX_MANIFEST_SIZE));
}

Status check_packaged_marker(const std::filesystem::path& source, const UpdateManifest& manifest) {
  const std::filesystem::path marker_path = source / std::string(APP_MARKER_FILE_NAME);
  // Tested before the marker is read, so that a missing marker gets a message saying why the agent
  // needs it instead of the reader's own error.
  if (!path_exists(marker_path)) {
    return make_error("the folder has no app-product.json; the agent finishes an update only when the "
                      "installed app-product.json names the package's product, channel and version");
  }
  const std::string shown = path_to_text(marker_path);
  auto marker = read_app_marker(source);
  if (!marker) return make_error(shown + ": " + marker.error().message);
  // The entries refer to strings of `marker` and `manifest`, which both outlive the loop. Their
  // order decides which mismatch is reported when several fields differ; arch and the executables
  // are not compared here.
  const struct {
    const char* field;
    const std::string& installed;
    const std::string& package;
  } pairs[] = {{"product", marker->product, manifest.product},
               {"channel", marker->channel, manifest.channel},
               {"version", marker->version, manifest.version}};
  for (const auto& pair : pairs) {
    if (pair.installed != pair.package) {
      return make_error(shown + " names " + pair.field + " " + pair.installed + ", but the package is " +
                        pair.field + " " + pair.package);
    }
  }
  return {};
}

std::string format_iso8601_utc(std::uint64_t seconds) {
  using namespace std::chrono;
  const sys_seconds when{std::chrono::seconds{static_cast<std::int64_t>(seconds)}};
  // Rounding down to the day leaves a remainder of less than 24 hours for the clock part. For
  // 86461 seconds the day is 1970-01-02 and the remainder 61 seconds, which gives
  // "1970-01-02T00:01:01Z".
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<std::uint64_t> parse_iso8601_utc(std::string_view text) {
  // The fixed length keeps every read below inside the text, since the last number covers
  // positions 17 and 18.
  if (text.size() != 20) return std::nullopt;
  // Reads exactly `digits` decimal digits at `at`. from_chars takes no leading space or sign for
  // an unsigned value and stops at the first other character, so comparing `stop` with the field's
  // end refuses a short number such as "7:".
  const auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(text.data() + at, text.data() + at + digits, value);
    if (error != std::errc() || stop != text.data() + at + digits) return std::nullopt;
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  const auto hours = number(11, 2);
  const auto minutes = number(14, 2);
  const auto seconds = number(17, 2);
  // Earlier years would give a negative count, which the cast to unsigned below would turn into a
  // huge number.
  if (!year || !month || !day || !hours || !minutes || !seconds || *year < 1970) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // Refuses days the calendar lacks, such as 2023-02-29, before the conversion to sys_days, which
  // would otherwise carry them into the next month.
  if (!date.ok()) return std::nullopt;
  // Out-of-range clock values carry over here: "2024-01-01T24:00:00Z" becomes midnight of
  // 2024-01-02. Written back, that differs from the given text, so the comparison below refuses
  // it, as it does a leap second "23:59:60".
  const auto when = sys_days(date).time_since_epoch() + std::chrono::hours(*hours) +
                    std::chrono::minutes(*minutes) + std::chrono::seconds(*seconds);
  const auto total = static_cast<std::uint64_t>(duration_cast<std::chrono::seconds>(when).count());
  // The separators, and hours, minutes and seconds in range, by writing the text back.
  if (format_iso8601_utc(total) != text) return std::nullopt;
  return total;
}

Result<std::uint64_t> build_time_seconds() {
  const std::optional<std::string> epoch = get_env("SOURCE_DATE_EPOCH");
  if (!epoch) return wall_clock_seconds();
  std::uint64_t seconds = 0;
  const char* end = epoch->data() + epoch->size();
  const auto [stop, error] = std::from_chars(epoch->data(), end, seconds);
  // The whole value must be decimal digits that fit 64 bits: "-5", "12s" and a number too large
  // all fail. An empty value fails too and does not fall back to the clock, so a badly set
  // variable stops the build instead of quietly changing its time.
  if (epoch->empty() || error != std::errc() || stop != end) {
    return make_error("SOURCE_DATE_EPOCH is not a whole number of seconds: " + *epoch);
  }
  return seconds;
}

}  // namespace brisvane
