// The release and package a proven feed offers one installation.
#include "intake/feed_offer.h"

#include <algorithm>
#include <vector>

#include "base/version.h"
#include "platform/sha256.h"

namespace brisvane {

namespace {

// Reasons beyond these few would only lengthen the message.
constexpr std::size_t MAX_REASONS_SHOWN = 3;

std::string release_text(const FeedRelease& release) {
  return release.build_id ? release.version + " build " + std::to_string(*release.build_id) : release.version;
}

// Newer by version, then by build (a release without build counting as build 0).
bool newer_release(const FeedRelease& a, const FeedRelease& b) {
  const auto order = compare_versions(a.version, b.version);
  if (order != 0) return order > 0;
  return a.build_id.value_or(0) > b.build_id.value_or(0);
}

const FeedPackage& package_for(const FeedRelease& release, const InstalledRelease& installed) {
  const FeedPackage& full = full_package_of(release);
  const FeedPackage* chosen = &full;
  for (const FeedPackage& package : release.packages) {
    if (package.kind != FeedPackageKind::Delta || !package.base) continue;
    if (compare_versions(package.base->version, installed.version) != 0 ||
        package.base->build_id != installed.build_id) {
      continue;
    }
    if (package.size < chosen->size) chosen = &package;
  }
  return *chosen;
}

}  // namespace

std::uint32_t rollout_slot(std::string_view installation_id, std::string_view version) {
  Sha256 hash;
  hash.update(installation_id);
  hash.update("\n");
  hash.update(version);
  const auto digest = hash.finish();
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | digest[i];
  return static_cast<std::uint32_t>(number % 100);
}

Result<FeedOffer> choose_offer(const ReleaseFeed& feed, const InstalledRelease& installed, const RolloutDraw& draw) {
  const FeedRelease* best = nullptr;
  // The newer releases passed over, newest first, for the message.
  std::vector<std::pair<const FeedRelease*, std::string>> passed_over;
  for (const FeedRelease& release : feed.releases) {
    if (compare_versions(release.version, installed.version) <= 0) continue;
    std::string reason;
    if (release.min_updater_version > installed.agent_revision) {
      reason = release_text(release) + " needs agent revision " + std::to_string(release.min_updater_version) +
               ", this agent is revision " + std::to_string(installed.agent_revision);
    } else if (!draw.bypass && rollout_slot(draw.installation_id, release.version) >= release.rollout_percent) {
      reason = release_text(release) + " is rolled out to " + std::to_string(release.rollout_percent) +
               " percent of installations, not yet to this one";
    }
    if (!reason.empty()) {
      passed_over.emplace_back(&release, std::move(reason));
      continue;
    }
    if (!best || newer_release(release, *best)) best = &release;
  }
  if (best) return FeedOffer{*best, package_for(*best, installed)};
  std::string message = "no update for " + installed.version;
  std::stable_sort(passed_over.begin(), passed_over.end(),
                   [](const auto& a, const auto& b) { return newer_release(*a.first, *b.first); });
  for (std::size_t i = 0; i < passed_over.size() && i < MAX_REASONS_SHOWN; ++i) {
    message += (i == 0 ? ": " : "; ") + passed_over[i].second;
  }
  if (passed_over.size() > MAX_REASONS_SHOWN)
    message += "; and " + std::to_string(passed_over.size() - MAX_REASONS_SHOWN) + " more";
  return std::unexpected(Error{std::move(message), ErrorKind::NoUpdate});
}

}  // namespace brisvane
