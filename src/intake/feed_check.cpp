// The check of a fetched release feed for an app root.
#include "intake/feed_check.h"

#include "base/app_paths.h"
#include "intake/package_check.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

// The app root as the record names it: its canonical path, so that the same folder reached by
// another spelling is still the same installation.
Result<std::string> app_root_identity(const std::filesystem::path& app_root) {
  ASSIGN_OR_RETURN(const std::filesystem::path canonical, canonical_path(app_root));
  return path_to_text(canonical);
}

// Records `remembered` as the most recently accepted feed, dropping the oldest beyond the limit.
void remember(FeedState& state, RememberedFeed remembered) {
  std::erase_if(state.feeds, [&](const RememberedFeed& feed) {
    return feed.product == remembered.product && feed.channel == remembered.channel;
  });
  state.feeds.push_back(std::move(remembered));
  if (state.feeds.size() > MAX_REMEMBERED_FEEDS) {
    state.feeds.erase(state.feeds.begin(), state.feeds.end() - MAX_REMEMBERED_FEEDS);
  }
}

}  // namespace

Result<FeedCheck> check_release_feed(const FeedCheckRequest& request, std::string_view feed_bytes,
                                     const std::optional<std::string>& signature_text) {
  const std::filesystem::path inbox = request.app_root / std::string(UPDATE_INBOX_NAME);
  FeedExpectation expected{request.product, request.channel, request.arch,
                           std::nullopt,    std::nullopt,    request.now_seconds};
  ASSIGN_OR_RETURN(expected.trusted_keys, read_trusted_keys(request.app_root));
  ASSIGN_OR_RETURN(const std::optional<FeedState> stored, read_feed_state(inbox));
  const RememberedFeed* earlier = stored ? find_remembered_feed(*stored, request.product, request.channel) : nullptr;
  if (earlier) expected.highest_sequence = earlier->sequence;

  ASSIGN_OR_RETURN(ProvenFeed proven, prove_feed(feed_bytes, signature_text, expected));

  FeedState state = stored.value_or(FeedState{});
  ASSIGN_OR_RETURN(const std::string identity, app_root_identity(request.app_root));
  if (!stored || state.app_root != identity) {
    ASSIGN_OR_RETURN(state.installation_id, make_installation_id());
    state.app_root = identity;
  }
  remember(state, raise_rollouts(proven.feed, earlier));
  if (!stored || state != *stored) RETURN_IF_ERROR(write_feed_state(inbox, state));

  ASSIGN_OR_RETURN(FeedOffer offer, choose_offer(proven.feed, request.installed,
                                                 RolloutDraw{state.installation_id, request.bypass_rollout}));
  return FeedCheck{std::move(offer), proven.signed_by, proven.feed.sequence};
}

}  // namespace brisvane
