// Proving a release feed before anything in it is believed: its signature under the app root's
// trusted keys, the product it is for, its expiry and its sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "intake/feed_state.h"
#include "intake/release_feed.h"
#include "signature/minisign_format.h"

namespace brisvane {

// The app root a feed is proved for.
struct FeedExpectation {
  std::string product;  // as the app root's marker names them
  std::string channel;
  std::string arch;
  // The app root's publisher keys (read_trusted_keys); nothing when it has no key file.
  std::optional<std::vector<PublicKey>> trusted_keys;
  // The highest sequence this app root has accepted for the product's channel; nothing before
  // the first feed.
  std::optional<std::uint64_t> highest_sequence;
  std::uint64_t now_seconds = 0;
};

struct ProvenFeed {
  ReleaseFeed feed;
  // The trusted key whose signature matched; nothing for a feed accepted unsigned, which only
  // an app root without a key file does.
  std::optional<PublicKey> signed_by;
};

// Proves the feed's bytes, with `signature_text` the ".minisig" published beside it (nothing
// when there is none). In this order, each before anything later is read:
// - the bytes must be at most MAX_FEED_BYTES (parse_release_feed's message, kind Malformed);
// - with trusted keys, the signature must be there, name a trusted key and match the bytes;
//   without them it is not looked at. Fails (kind Untrusted) with "the feed is not signed, and
//   the app root trusts publisher keys", "the feed's signature: {format error}", "the feed is
//   {find_signing_key's text}" or "the feed's signature does not match";
// - the bytes must be a feed (parse_release_feed's failures, kind Malformed);
// - it must be for the app root's product, channel and architecture (normalised): "the feed is
//   for {product} {channel} {arch}, but the app root is {product} {channel} {arch}" (Untrusted);
// - its expiry must be later than now: "the feed expired at {seconds}, it is now {seconds}"
//   (kind Expired);
// - its sequence must not be lower than the highest accepted: "the feed's sequence {n} is lower
//   than {m}, which this app root has already accepted" (kind RolledBack). The same sequence
//   again is accepted: fetching one feed twice is no rollback.
Result<ProvenFeed> prove_feed(std::string_view feed_bytes, const std::optional<std::string>& signature_text,
                              const FeedExpectation& expected);

// A later feed may raise a release's rollout, never lower it: each release of `feed` gets the
// higher of its own percentage and the one `earlier` remembers for the same version and build
// (a publisher's lowering is ignored, so that installations already offered a release keep being
// offered it). Returns what the app root remembers of `feed` from now on: its product, channel
// and sequence, and each of its releases with its percentage. Never fails.
RememberedFeed raise_rollouts(ReleaseFeed& feed, const RememberedFeed* earlier);

}  // namespace brisvane
