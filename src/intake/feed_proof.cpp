// Proving a release feed: signature, product, expiry and sequence.
#include "intake/feed_proof.h"

#include <algorithm>

#include "base/version.h"
#include "signature/file_hash.h"
#include "signature/signature_check.h"

namespace brisvane {

namespace {

// The trusted key whose signature of the feed's bytes matched.
Result<PublicKey> check_feed_signature(std::string_view feed_bytes, const std::optional<std::string>& signature_text,
                                       const std::vector<PublicKey>& keys) {
  // Gives each failure in this function the kind Untrusted, so a caller can tell a signature
  // problem from a malformed or expired feed.
  const auto untrusted = [](std::string message) {
    return std::unexpected(Error{std::move(message), ErrorKind::Untrusted});
  };
  // With keys present a missing signature has to fail here. Passing it on would accept an unsigned
  // feed in an app root that has publisher keys.
  if (!signature_text) return untrusted("the feed is not signed, and the app root trusts publisher keys");
  if (signature_text->size() > MAX_SIGNATURE_FILE_BYTES) {
    return untrusted("the feed's signature is larger than " + std::to_string(MAX_SIGNATURE_FILE_BYTES) + " bytes");
  }
  auto signature = parse_signature_file(*signature_text);
  if (!signature) return untrusted("the feed's signature: " + signature.error().message);
  // This only selects the key the signature refers to. Nothing is proved until check_signature has
  // run with that key.
  auto key = find_signing_key(*signature, keys);
  if (!key) return untrusted("the feed is " + key.error().message);
  // The hash covers the raw bytes as received, before any parsing, so the signature vouches for
  // exactly what parse_release_feed reads later.
  FileHasher hasher;
  hasher.update(feed_bytes);
  if (!check_signature(*signature, *key, hasher.finish())) return untrusted("the feed's signature does not match");
  return *key;
}

std::string target_text(std::string_view product, std::string_view channel, std::string_view arch) {
  return std::string(product) + " " + std::string(channel) + " " + std::string(arch);
}

}  // namespace

Result<ProvenFeed> prove_feed(std::string_view feed_bytes, const std::optional<std::string>& signature_text,
                              const FeedExpectation& expected) {
  ProvenFeed proven;
  // Bounded before anything else reads it, the signature's hash included.
  if (feed_bytes.size() > MAX_FEED_BYTES) {
    // The size limit here must stay the one parse_release_feed applies, because error() may only
    // be read from a result that failed.
    auto refused = parse_release_feed(feed_bytes);  // refuses by the size alone, reading nothing
    return std::unexpected(refused.error());
  }
  // The test is whether a key list exists, not whether it has entries: an empty list still demands
  // a signature.
  if (expected.trusted_keys) {
    ASSIGN_OR_RETURN(proven.signed_by, check_feed_signature(feed_bytes, signature_text, *expected.trusted_keys));
  }
  ASSIGN_OR_RETURN(proven.feed, parse_release_feed(feed_bytes));
  const ReleaseFeed& feed = proven.feed;
  // Product and channel must match exactly, while both architectures are normalised first, so two
  // spellings of one architecture agree.
  if (feed.product != expected.product || feed.channel != expected.channel ||
      normalize_arch(feed.arch) != normalize_arch(expected.arch)) {
    return std::unexpected(Error{"the feed is for " + target_text(feed.product, feed.channel, feed.arch) +
                                     ", but the app root is " +
                                     target_text(expected.product, expected.channel, expected.arch),
                                 ErrorKind::Untrusted});
  }
  // The expiry second itself is too late: with expires_at 1000, a feed passes at 999 and fails at
  // 1000.
  if (feed.expires_at <= expected.now_seconds) {
    return std::unexpected(Error{"the feed expired at " + std::to_string(feed.expires_at) + ", it is now " +
                                     std::to_string(expected.now_seconds),
                                 ErrorKind::Expired});
  }
  // With 7 as the highest accepted, 6 is refused while 7 and 8 pass. Nothing is recorded here;
  // remembering the new sequence is left to the caller.
  if (expected.highest_sequence && feed.sequence < *expected.highest_sequence) {
    return std::unexpected(Error{"the feed's sequence " + std::to_string(feed.sequence) + " is lower than " +
                                     std::to_string(*expected.highest_sequence) +
                                     ", which this app root has already accepted",
                                 ErrorKind::RolledBack});
  }
  return proven;
}

RememberedFeed raise_rollouts(ReleaseFeed& feed, const RememberedFeed* earlier) {
  RememberedFeed remembered{feed.product, feed.channel, feed.sequence, {}};
  // The remembered sequence never goes down, even when this feed's own is lower than the earlier
  // one.
  if (earlier && earlier->sequence > remembered.sequence) remembered.sequence = earlier->sequence;
  remembered.rollouts.reserve(feed.releases.size());
  for (FeedRelease& release : feed.releases) {
    if (earlier) {
      for (const RememberedRollout& seen : earlier->rollouts) {
        // Two absent build ids count as equal, but an absent one does not match a present one. If
        // several remembered entries match, the highest wins, since each is compared with the
        // percentage raised so far.
        if (seen.version == release.version && seen.build_id == release.build_id &&
            seen.percent > release.rollout_percent) {
          // Remembered 50 against a published 20 gives 50, while a published 70 stays. The cap
          // matters because the record's percentage is read back without a range check.
          release.rollout_percent = std::min(seen.percent, FULL_ROLLOUT_PERCENT);
        }
      }
    }
    // Recorded after the raise, so the higher percentage carries on into the next feed. A release
    // this feed no longer lists is not carried over.
    remembered.rollouts.push_back({release.version, release.build_id, release.rollout_percent});
  }
  return remembered;
}

}  // namespace brisvane
