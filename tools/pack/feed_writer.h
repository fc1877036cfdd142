// Writing the release feed of a folder of published packages: one channel's releases, their
// packages with sizes, digests and signature URLs, and the feed's own signature.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "intake/release_feed.h"
#include "signature/key_pair.h"

namespace brisvane {

inline constexpr std::uint64_t DEFAULT_FEED_EXPIRY_DAYS = 30;
inline constexpr std::uint64_t MAX_FEED_EXPIRY_DAYS = 3650;
// Release notes are a few paragraphs; the feed itself holds at most MAX_FEED_BYTES.
inline constexpr std::uint64_t MAX_NOTES_BYTES = 65536;

struct FeedRequest {
  std::filesystem::path folder;  // the published packages with their .sha256 and .minisig
  std::string base_url;          // where the folder is served; each package's URL is below it
  std::filesystem::path output;  // the feed; its signature is "{output}.minisig"
  std::optional<KeyPair> signing_key;
  std::optional<std::string> channel;  // needed when the folder holds several
  std::optional<std::uint64_t> sequence;
  std::uint64_t expiry_days = DEFAULT_FEED_EXPIRY_DAYS;
  std::map<std::string, std::uint32_t> rollouts;       // version -> percent
  std::map<std::string, std::filesystem::path> notes;  // version -> UTF-8 text file
  std::uint64_t now_seconds = 0;                       // what the default sequence and the expiry count from
};

struct FeedSummary {
  ReleaseFeed feed;
  std::filesystem::path output;
  std::uint64_t feed_bytes = 0;
  std::string feed_sha256;
  std::optional<std::filesystem::path> signature;
  std::optional<KeyId> signing_key_id;
};

// Reads every "*.zip" directly in the folder (its manifest, its size, its SHA-256, proved
// against its ".sha256" sidecar, which must be there) and its ".minisig" when there is one;
// with a signing key every package must be signed by that key. Groups the packages of the
// channel by version and build into releases, newest first, each with one full package and its
// deltas (by base version); publishedAt is the earliest createdAt of a release's packages.
// The sequence is the request's, else one more than the feed already at `output`, else
// now_seconds; a given sequence must be higher than that feed's, and no rollout may be lower
// than there (installations keep the highest they saw). The expiry is now_seconds plus the
// days. Writes the feed and, with a key, "{output}.minisig" (an unsigned feed removes an
// earlier signature), each through a temporary file. Fails with one message.
Result<FeedSummary> write_release_feed(const FeedRequest& request);

// `base_url` joined with one "/" to `file_name`, percent-encoding every byte but letters,
// digits and "-._~". Never fails.
std::string package_url(std::string_view base_url, std::string_view file_name);

}  // namespace brisvane
