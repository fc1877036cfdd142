// Choosing what a proven release feed offers one installation: the release and the one package
// to fetch for its installed build, under the staged rollout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "intake/release_feed.h"

namespace brisvane {

// The installation a feed is read for.
struct InstalledRelease {
  std::string version;                    // the app root marker's
  std::optional<std::uint64_t> build_id;  // the app root's installed-build record's, if any
  std::uint32_t agent_revision = 0;       // the revision of the agent in the app root
};

// How the staged rollout decides for this installation.
struct RolloutDraw {
  std::string installation_id;  // the app root's (FeedState::installation_id)
  // A check the user asked for: every release is offered, whatever its rollout.
  bool bypass = false;
};

struct FeedOffer {
  FeedRelease release;  // the release to install, its rollout as applied
  FeedPackage package;  // the one package to fetch: a delta for this build, or the full package
};

// The installation's place in a release's rollout, 0 to 99: the first eight bytes of the
// SHA-256 of "{installation id}\n{version}" as a big-endian number, modulo 100. Each release
// draws anew, so the same installations are not always the first. Never fails.
std::uint32_t rollout_slot(std::string_view installation_id, std::string_view version);

// Offers the newest release (by version, then build) that is newer than the installed version,
// whose minUpdaterVersion the installed agent meets and whose rollout takes this installation
// (its slot lower than the percentage, or `draw.bypass`). The package is the delta whose base is
// the installed version and build when it is smaller than the full package, else the full
// package. Fails (kind NoUpdate) with "no update for {version}" when no release is newer, or
// with "no update for {version}: " and why each newer release (up to three, newest first) is
// not offered: "{release} needs agent revision {n}, this agent is revision {m}" or "{release}
// is rolled out to {p} percent of installations, not yet to this one".
Result<FeedOffer> choose_offer(const ReleaseFeed& feed, const InstalledRelease& installed, const RolloutDraw& draw);

}  // namespace brisvane
