// Fetching an app root's release feed and turning its offer into a download: the feed and its
// signature over HTTP, bounded, then the feed's whole check for the app root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "download/package_download.h"
#include "intake/feed_check.h"
#include "platform/http_client.h"

namespace brisvane {

// Why a feed check ended without an offer; the caller decides on these.
enum class FeedCheckErrorKind {
  Transfer,    // the feed or its signature could not be fetched: `transfer` says how
  Untrusted,   // unsigned, signed by no trusted key, or for another product
  Malformed,   // not a feed
  Expired,     // its expiry has passed: a frozen feed
  RolledBack,  // a lower sequence than this app root has accepted
  NoUpdate,    // nothing newer for this installation (the message says why)
  Storage,     // the app root's marker, key file or records could not be read or written
};

struct FeedCheckError {
  FeedCheckErrorKind kind = FeedCheckErrorKind::Storage;
  std::string message;
  std::optional<HttpErrorKind> transfer;
};

template <typename T>
class [[nodiscard]] FeedCheckResult : public std::expected<T, FeedCheckError> {
 public:
  using std::expected<T, FeedCheckError>::expected;
};

// The longest a fetch of the feed, or of its signature, may take when the options set no
// overall time.
inline constexpr std::chrono::milliseconds FEED_FETCH_TIMEOUT{120000};

struct FeedFetchOptions {
  HttpOptions http;
  bool bypass_rollout = false;  // a check the user asked for
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t now_seconds = 0;  // zero: the system's clock
};

// Fetches `feed_url` (at most MAX_FEED_BYTES) and, when the app root has a key file, the
// signature published beside it ("{feed_url}.minisig", at most MAX_SIGNATURE_FILE_BYTES; a
// missing one, 404, counts as unsigned and is refused by the proof). Then checks the feed for
// the app root (check_release_feed) with the installation its marker and its installed-build
// record describe, and the agent revision this library ships with.
FeedCheckResult<FeedCheck> check_feed_of_app_root(const std::filesystem::path& app_root, const std::string& feed_url,
                                                  const FeedFetchOptions& options);

// The package to fetch for an offer: its URL's last path segment, percent-decoded, is its name
// in the inbox (download_package refuses a name that is not one file name ending in ".zip").
PackageSource package_source_of(const FeedPackage& package);

// The app root's key file when it has one (the signature must then prove the package);
// nothing when it has none. Fails when the file is there but cannot be examined.
Result<std::optional<std::filesystem::path>> app_root_key_file(const std::filesystem::path& app_root);

}  // namespace brisvane
