// The release feed: the signed list of releases and their packages that the publisher puts on
// the web beside them, its record, its bounded reader and its writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

inline constexpr std::uint32_t FEED_FORMAT_VERSION = 1;

// What a feed may hold. A feed lists the releases of one channel that installations may still
// update from or to; these limits are far above that, and keep a hostile feed from deciding how
// much memory or time its reading costs.
inline constexpr std::uint64_t MAX_FEED_BYTES = 1048576;
inline constexpr std::size_t MAX_FEED_RELEASES = 256;
inline constexpr std::size_t MAX_RELEASE_PACKAGES = 64;
inline constexpr std::uint32_t FULL_ROLLOUT_PERCENT = 100;

// The feed's signature is published beside it under its name and this suffix.
inline constexpr std::string_view FEED_SIGNATURE_SUFFIX = ".minisig";

enum class FeedPackageKind { Full, Delta };

// "full" or "delta".
std::string_view feed_package_kind_name(FeedPackageKind kind);

// One package of a release (one element of "packages").
struct FeedPackage {
  FeedPackageKind kind = FeedPackageKind::Full;  // "kind"
  std::string url;                               // "url"
  std::uint64_t size = 0;                        // "size": the ZIP's bytes
  std::string sha256;                            // "sha256": the ZIP's, lower-case hex
  std::optional<std::string> signature_url;      // "signatureUrl": its .minisig, null when unsigned
  // "baseVersion" and "baseBuildId": the installed build a delta applies to; nothing for a full
  // package.
  std::optional<DeltaBase> base;

  friend bool operator==(const FeedPackage&, const FeedPackage&) = default;
};

// One release (one element of "releases").
struct FeedRelease {
  std::string version;                                   // "version"
  std::optional<std::uint64_t> build_id;                 // "buildId"
  std::uint32_t min_updater_version = 1;                 // "minUpdaterVersion": the lowest agent revision
  std::optional<std::uint64_t> published_at;             // "publishedAt": seconds since 1970
  std::optional<std::string> notes;                      // "notes"
  std::uint32_t rollout_percent = FULL_ROLLOUT_PERCENT;  // "rollout": 0 to 100
  // "packages": exactly one full package, and any number of deltas (one per base).
  std::vector<FeedPackage> packages;

  friend bool operator==(const FeedRelease&, const FeedRelease&) = default;
};

// The feed of one channel of one product.
struct ReleaseFeed {
  std::uint32_t format_version = FEED_FORMAT_VERSION;  // "formatVersion"
  std::string product;                                 // "product"
  std::string channel;                                 // "channel"
  std::string arch;                                    // "arch"
  std::uint64_t sequence = 0;                          // "sequence": grows with each feed published
  std::uint64_t expires_at = 0;                        // "expiresAt": seconds since 1970
  std::vector<FeedRelease> releases;                   // "releases": newest first

  friend bool operator==(const ReleaseFeed&, const ReleaseFeed&) = default;
};

// The release's full package; every feed that parses has one per release.
const FeedPackage& full_package_of(const FeedRelease& release);

// Reads a feed from its bytes: a JSON object with the keys above (unknown keys skipped, a
// nullable key may be absent), at most MAX_FEED_BYTES long, with at most MAX_FEED_RELEASES
// releases of at most MAX_RELEASE_PACKAGES packages each; the reading stops at the first count
// over its limit. Then its values: formatVersion 1, texts not empty, digests of 64 hex digits,
// rollout at most 100, a known kind, a base for each delta and none for a full package, one
// full package per release, no release twice (same version and build). Fails (kind Malformed)
// with "the feed is larger than 1048576 bytes", the reader's "{message} at line {l} column {c}",
// or "invalid feed: {what}".
Result<ReleaseFeed> parse_release_feed(std::string_view bytes);

// The feed as indented JSON (JsonPrettyWriter's layout) ending in a line feed, every key
// written, null for what is absent. Parses back into an equal record. Never fails.
std::string format_release_feed(const ReleaseFeed& feed);

}  // namespace brisvane
