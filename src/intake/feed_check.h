// The whole check of a fetched release feed for an app root: its proof under the app root's
// keys and records, what the app root remembers of it, and the offer for the installed build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "intake/feed_offer.h"
#include "intake/feed_proof.h"

namespace brisvane {

struct FeedCheckRequest {
  std::filesystem::path app_root;
  std::string product;  // the app root marker's product, channel and architecture
  std::string channel;
  std::string arch;
  InstalledRelease installed;
  std::uint64_t now_seconds = 0;
  bool bypass_rollout = false;  // a check the user asked for
};

struct FeedCheck {
  FeedOffer offer;
  std::optional<PublicKey> signed_by;  // nothing: accepted unsigned (no key file)
  std::uint64_t sequence = 0;
};

// Checks `feed_bytes` (with its published signature, when fetched) for the app root:
// 1. reads the app root's key file (read_trusted_keys) and its feed record in `updata`
//    (read_feed_state); either failing fails the check, so a broken file never switches a
//    defence off;
// 2. proves the feed (prove_feed) against the highest sequence accepted for the channel;
// 3. remembers the feed: its sequence and each release's rollout, only ever raised
//    (raise_rollouts), and an installation id, made when there is none or when the record
//    names another app root (a copy of the portable app keeps the copied sequence, but draws
//    its own rollout). The record is written only when it changes, before the choice, so a
//    feed that offers nothing still counts;
// 4. chooses the offer (choose_offer).
// Fails with the first failing step's error: kinds Untrusted (signature, product), Malformed,
// Expired, RolledBack, NoUpdate, or the error of a record's read or write.
Result<FeedCheck> check_release_feed(const FeedCheckRequest& request, std::string_view feed_bytes,
                                     const std::optional<std::string>& signature_text);

}  // namespace brisvane
