// The app root's record of the release feeds it has accepted.
#include "intake/feed_state.h"

#include <array>

#include "base/atomic_write.h"
#include "base/digest.h"
#include "base/text_file.h"
#include "intake/feed_json.h"
#include "intake/release_feed.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_writer.h"
#include "signature/sodium_library.h"

namespace brisvane {

namespace {

// A name's position is the index that read_rollout switches on, so reordering or inserting a name
// means changing the cases too.
constexpr std::array<JsonFieldName, 3> ROLLOUT_FIELDS = {{{"version", true}, {"buildId", false}, {"percent", true}}};

// The last field is handled by the default case. A field added to the table without its own case
// would be read as a percentage.
JsonResult<RememberedRollout> read_rollout(JsonReader& reader) {
  RememberedRollout rollout;
  RETURN_IF_ERROR(read_json_object(reader, "a remembered rollout", ROLLOUT_FIELDS, [&](std::size_t index) {
    switch (index) {
      case 0:
        return store_json_value(rollout.version, [&] { return reader.read_string(); });
      case 1:
        // A null leaves the build id absent, which is how format_feed_state writes a release
        // without one.
        return store_json_value(rollout.build_id, [&] { return read_nullable_u64(reader); });
      default:
        // Any 32-bit number is taken here; raise_rollouts limits it to FULL_ROLLOUT_PERCENT when
        // it applies it.
        return store_json_value(rollout.percent, [&] { return reader.read_u32(); });
    }
  }));
  return rollout;
}

constexpr std::array<JsonFieldName, 4> FEED_FIELDS = {
    {{"product", true}, {"channel", true}, {"sequence", true}, {"rollouts", true}}};

// Product, channel and sequence are stored directly, while the rollouts are read one by one
// through read_rollout on the same reader, which therefore has to be left just behind each
// element.
JsonResult<RememberedFeed> read_remembered_feed(JsonReader& reader) {
  RememberedFeed feed;
  RETURN_IF_ERROR(
      read_json_object(reader, "a remembered feed", FEED_FIELDS, [&](std::size_t index) -> JsonResult<void> {
        switch (index) {
          case 0:
            return store_json_value(feed.product, [&] { return reader.read_string(); });
          case 1:
            return store_json_value(feed.channel, [&] { return reader.read_string(); });
          case 2:
            return store_json_value(feed.sequence, [&] { return reader.read_u64(); });
          default:
            return read_json_list(reader, MAX_FEED_RELEASES, "a remembered feed", "rollouts",
                                  [&]() -> JsonResult<void> {
                                    // Each rollout is read completely before it joins the list, so
                                    // a failure part way never leaves a half-filled entry behind.
                                    ASSIGN_OR_RETURN(RememberedRollout rollout, read_rollout(reader));
                                    feed.rollouts.push_back(std::move(rollout));
                                    return {};
                                  });
        }
      }));
  return feed;
}

constexpr std::array<JsonFieldName, 4> STATE_FIELDS = {
    {{"formatVersion", true}, {"appRoot", true}, {"installationId", true}, {"feeds", true}}};

// Reads the whole record in one pass, handing the same reader down to read_remembered_feed and
// read_rollout. It checks structure and types; the version and the installation id are judged
// afterwards by parse_feed_state.
JsonResult<FeedState> read_state(JsonReader& reader) {
  FeedState state;
  RETURN_IF_ERROR(read_json_object(reader, "the feed record", STATE_FIELDS, [&](std::size_t index) -> JsonResult<void> {
    switch (index) {
      case 0:
        return store_json_value(state.format_version, [&] { return reader.read_u32(); });
      case 1:
        return store_json_value(state.app_root, [&] { return reader.read_string(); });
      case 2:
        return store_json_value(state.installation_id, [&] { return reader.read_string(); });
      default:
        // The list limit applies on reading only. format_feed_state writes however many feeds it
        // is given, so a caller has to drop the surplus before writing, or the next read fails.
        return read_json_list(reader, MAX_REMEMBERED_FEEDS, "the feed record", "feeds", [&]() -> JsonResult<void> {
          ASSIGN_OR_RETURN(RememberedFeed feed, read_remembered_feed(reader));
          state.feeds.push_back(std::move(feed));
          return {};
        });
    }
  }));
  // Text left over after the closing brace makes the record fail instead of being ignored.
  RETURN_IF_ERROR(reader.end_input());
  return state;
}

// Upper-case digits are refused as well as other characters, so an id has one spelling. That
// matters because rollout_slot hashes the id's text, and another spelling would draw another slot.
bool is_installation_id(std::string_view text) {
  if (text.size() != INSTALLATION_ID_LENGTH) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path feed_state_path(const std::filesystem::path& inbox) {
  return inbox / std::string(FEED_STATE_FILE_NAME);
}

// The keys must stay the same as in the field tables above, which the parser reads them back with.
std::string format_feed_state(const FeedState& state) {
  JsonPrettyWriter json;
  json.begin_object();
  json.key("formatVersion");
  json.unsigned_value(state.format_version);
  json.key("appRoot");
  json.string_value(state.app_root);
  json.key("installationId");
  json.string_value(state.installation_id);
  json.key("feeds");
  json.begin_array();
  // Feeds are written in list order, which carries meaning: the most recently accepted comes last.
  for (const RememberedFeed& feed : state.feeds) {
    json.begin_object();
    json.key("product");
    json.string_value(feed.product);
    json.key("channel");
    json.string_value(feed.channel);
    json.key("sequence");
    json.unsigned_value(feed.sequence);
    json.key("rollouts");
    json.begin_array();
    for (const RememberedRollout& rollout : feed.rollouts) {
      json.begin_object();
      json.key("version");
      json.string_value(rollout.version);
      json.key("buildId");
      json.unsigned_or_null(rollout.build_id);
      json.key("percent");
      json.unsigned_value(rollout.percent);
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return json.text() + "\n";
}

Result<FeedState> parse_feed_state(std::string_view bytes) {
  // Checked before the reader is built, so text handed in directly is bounded too, not only text
  // that read_feed_state has already limited.
  if (bytes.size() > MAX_FEED_STATE_BYTES) {
    return std::unexpected(Error{"the feed record is larger than " + std::to_string(MAX_FEED_STATE_BYTES) + " bytes",
                                 ErrorKind::Malformed});
  }
  JsonReader reader(bytes);
  auto state = read_state(reader);
  // The reader has to outlive the failed read, because it turns its own error into the Error that
  // is returned.
  if (!state) return std::unexpected(reader.to_error(state.error()));
  const auto invalid = [](std::string what) {
    return std::unexpected(Error{"invalid feed record: " + what, ErrorKind::Malformed});
  };
  // Only the current format version is accepted. Raising the constant makes existing records
  // unreadable unless a conversion is added here.
  if (state->format_version != FEED_STATE_FORMAT_VERSION) {
    return invalid("unsupported formatVersion " + std::to_string(state->format_version));
  }
  if (!is_installation_id(state->installation_id)) return invalid("the installation id is not 32 hex digits");
  return std::move(*state);
}

Result<std::optional<FeedState>> read_feed_state(const std::filesystem::path& inbox) {
  const std::filesystem::path path = feed_state_path(inbox);
  const auto cannot_read = [&](const Error& error) {
    return prefix_error("cannot read " + path_to_text(path) + ": ", error);
  };
  // The link itself is examined, not its target, so a link whose target is gone is not mistaken
  // for a missing record.
  if (auto status = file_status(path, /*follow_links=*/false); !status) {
    // Only NotFound means there is no record yet. Another failure, such as denied access, is
    // reported, and so is a file that disappears between this check and the read below.
    if (status.error().kind == ErrorKind::NotFound) return std::optional<FeedState>();
    return cannot_read(status.error());
  }
  auto text = read_utf8_file_at_most(path, MAX_FEED_STATE_BYTES);
  if (!text) return cannot_read(text.error());
  auto state = parse_feed_state(*text);
  if (!state) return cannot_read(state.error());
  return std::optional<FeedState>(std::move(*state));
}

Status write_feed_state(const std::filesystem::path& inbox, const FeedState& state) {
  const std::filesystem::path path = feed_state_path(inbox);
  auto written = replace_file_durably(path, format_feed_state(state));
  if (!written) {
    // The message gains the path while the kind stays that of the failed write, so callers can
    // still decide by kind.
    return std::unexpected(
        Error{"cannot write " + path_to_text(path) + ": " + written.error().message, written.error().kind});
  }
  return {};
}

Result<std::string> make_installation_id() {
  // Each byte becomes two hex digits, so 16 bytes give the 32 characters is_installation_id
  // requires.
  std::array<std::uint8_t, INSTALLATION_ID_LENGTH / 2> bytes{};
  // A failure has to stop here: the array still holds its initial zeros, and installations going
  // on with those would share one id and so the same rollout slots.
  RETURN_IF_ERROR(random_bytes(bytes));
  return to_hex(bytes);
}

// The pointer leads into state.feeds, so it is valid only until that list changes or the state
// goes away. A null result can be passed to raise_rollouts as it is.
const RememberedFeed* find_remembered_feed(const FeedState& state, std::string_view product, std::string_view channel) {
  for (const RememberedFeed& feed : state.feeds) {
    // Both names must match exactly. Parsing does not refuse a repeated product and channel; the
    // first such entry is the one returned.
    if (feed.product == product && feed.channel == channel) return &feed;
  }
  return nullptr;
}

}  // namespace brisvane
