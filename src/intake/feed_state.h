// What an app root remembers of the release feeds it has accepted: the highest sequence, the
// highest rollout percentage of each release, and the installation's random id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brisvane {

// A dot-name in the inbox, like the installed build's record: no package can write into the
// inbox (the agent never installs a file there), and the agent's scan lists only ZIP files.
inline constexpr std::string_view FEED_STATE_FILE_NAME = ".update-agent.feed-state.json";
inline constexpr std::uint32_t FEED_STATE_FORMAT_VERSION = 1;
// The record holds a few feeds of at most MAX_FEED_RELEASES releases each.
inline constexpr std::uint64_t MAX_FEED_STATE_BYTES = 1048576;
// Feeds of other channels an app root has followed are kept up to this number, the oldest
// accepted dropped first.
inline constexpr std::size_t MAX_REMEMBERED_FEEDS = 8;
// 16 random bytes as 32 lower-case hex digits.
inline constexpr std::size_t INSTALLATION_ID_LENGTH = 32;

// The highest rollout percentage seen for one release ("rollouts").
struct RememberedRollout {
  std::string version;                    // "version"
  std::optional<std::uint64_t> build_id;  // "buildId"
  std::uint32_t percent = 0;              // "percent"

  friend bool operator==(const RememberedRollout&, const RememberedRollout&) = default;
};

// One feed (a product's channel) as last accepted ("feeds").
struct RememberedFeed {
  std::string product;                      // "product"
  std::string channel;                      // "channel"
  std::uint64_t sequence = 0;               // "sequence": the highest accepted
  std::vector<RememberedRollout> rollouts;  // "rollouts": the releases of the last accepted feed

  friend bool operator==(const RememberedFeed&, const RememberedFeed&) = default;
};

struct FeedState {
  std::uint32_t format_version = FEED_STATE_FORMAT_VERSION;  // "formatVersion"
  // "appRoot": the app root's canonical path when the id was made. A portable app copied to
  // another folder finds another path here and makes its own id.
  std::string app_root;
  std::string installation_id;        // "installationId"
  std::vector<RememberedFeed> feeds;  // "feeds": the most recently accepted last

  friend bool operator==(const FeedState&, const FeedState&) = default;
};

// The record's path in the app root's inbox.
std::filesystem::path feed_state_path(const std::filesystem::path& inbox);

// The record's text, indented, ending in a line feed. Never fails.
std::string format_feed_state(const FeedState& state);

// Reads the record: at most MAX_FEED_STATE_BYTES, MAX_REMEMBERED_FEEDS feeds and
// MAX_FEED_RELEASES rollouts each, formatVersion 1, an installation id of 32 hex digits. Fails
// (kind Malformed) with the reader's text or "invalid feed record: {what}".
Result<FeedState> parse_feed_state(std::string_view bytes);

// The record in `inbox`; nothing when there is none. Fails with the read's or the parser's
// error, prefixed "cannot read {path}: ": a record that cannot be read must not be taken for
// no record, which would let an older feed in.
Result<std::optional<FeedState>> read_feed_state(const std::filesystem::path& inbox);

// Replaces the record in `inbox` durably (replace_file_durably). Fails with its error, prefixed
// "cannot write {path}: ".
Status write_feed_state(const std::filesystem::path& inbox, const FeedState& state);

// A new installation id: 16 bytes of the system's random source, in hex. Fails when the
// crypto library cannot start.
Result<std::string> make_installation_id();

// The feed of `product` and `channel` in `state`; nothing when it has none.
const RememberedFeed* find_remembered_feed(const FeedState& state, std::string_view product, std::string_view channel);

}  // namespace brisvane
