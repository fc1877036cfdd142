// Fetching an app root's release feed and checking it for the installation.
#include "download/feed_download.h"

#include <chrono>

#include "base/app_paths.h"
#include "common/agent_revision.h"
#include "intake/app_marker.h"
#include "intake/package_check.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/app_root_build.h"
#include "signature/minisign_format.h"

namespace brisvane {

namespace fs = std::filesystem;

namespace {

std::unexpected<FeedCheckError> check_error(FeedCheckErrorKind kind, std::string message,
                                            std::optional<HttpErrorKind> transfer = std::nullopt) {
  return std::unexpected(FeedCheckError{kind, std::move(message), transfer});
}

std::unexpected<FeedCheckError> from_error(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Untrusted: return check_error(FeedCheckErrorKind::Untrusted, error.message);
    case ErrorKind::Malformed: return check_error(FeedCheckErrorKind::Malformed, error.message);
    case ErrorKind::Expired: return check_error(FeedCheckErrorKind::Expired, error.message);
    case ErrorKind::RolledBack: return check_error(FeedCheckErrorKind::RolledBack, error.message);
    case ErrorKind::NoUpdate: return check_error(FeedCheckErrorKind::NoUpdate, error.message);
    default: return check_error(FeedCheckErrorKind::Storage, error.message);
  }
}

// The body at `url`, at most `max_size` bytes; nothing for a 404 when `missing_is_none`.
FeedCheckResult<std::optional<std::string>> fetch_text(const std::string& url, std::uint64_t max_size,
                                                       bool missing_is_none, const FeedFetchOptions& options) {
  auto fetched = http_get_text(url, max_size, options.http, options.cancel);
  if (!fetched) {
    const HttpError& error = fetched.error();
    if (missing_is_none && error.kind == HttpErrorKind::HttpStatus && error.status == 404) return std::nullopt;
    return check_error(FeedCheckErrorKind::Transfer, error.message, error.kind);
  }
  return std::optional<std::string>(std::move(*fetched));
}

// The installed build's id when the app root's record is of the installed version; a record
// of another version (an older agent's, or a copy's) says nothing about this one.
Result<std::optional<std::uint64_t>> installed_build_id(const fs::path& app_root, const std::string& version) {
  ASSIGN_OR_RETURN(const std::optional<InstalledBuild> build,
                   read_app_root_build(app_root / std::string(UPDATE_INBOX_NAME)));
  if (!build || build->version != version) return std::optional<std::uint64_t>();
  return build->build_id;
}

// The byte a "%XY" stands for, or nothing when the two are not hex digits.
std::optional<char> percent_byte(char high, char low) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int h = digit(high);
  const int l = digit(low);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<char>(h * 16 + l);
}

}  // namespace

FeedCheckResult<FeedCheck> check_feed_of_app_root(const fs::path& app_root, const std::string& feed_url,
                                                  const FeedFetchOptions& options) {
  auto marker = read_app_marker(app_root);
  if (!marker) return from_error(marker.error());
  auto keys = read_trusted_keys(app_root);
  if (!keys) return from_error(keys.error());
  auto build_id = installed_build_id(app_root, marker->version);
  if (!build_id) return from_error(build_id.error());
  // The record of accepted feeds lives in the inbox, which a fresh installation may not have yet.
  const fs::path inbox = app_root / std::string(UPDATE_INBOX_NAME);
  if (auto made = create_folders(inbox); !made) {
    return check_error(FeedCheckErrorKind::Storage,
                       "cannot create " + path_to_text(inbox) + ": " + made.error().message);
  }

  // A feed and its signature are small: a server that trickles them is cut off, rather than
  // holding the application's check for as long as the speed floor allows.
  FeedFetchOptions bounded = options;
  if (bounded.http.overall_timeout.count() == 0) bounded.http.overall_timeout = FEED_FETCH_TIMEOUT;
  ASSIGN_OR_RETURN(const std::optional<std::string> feed, fetch_text(feed_url, MAX_FEED_BYTES, false, bounded));
  std::optional<std::string> signature;
  if (keys->has_value()) {
    ASSIGN_OR_RETURN(signature, fetch_text(feed_url + std::string(FEED_SIGNATURE_SUFFIX), MAX_SIGNATURE_FILE_BYTES,
                                           true, bounded));
  }
  FeedCheckRequest request;
  request.app_root = app_root;
  request.product = marker->product;
  request.channel = marker->channel;
  request.arch = marker->arch;
  request.installed = InstalledRelease{marker->version, *build_id, AGENT_UPDATER_VERSION};
  request.now_seconds =
      options.now_seconds != 0 ? options.now_seconds : epoch_seconds(std::chrono::system_clock::now());
  request.bypass_rollout = options.bypass_rollout;
  auto checked = check_release_feed(request, *feed, signature);
  if (!checked) return from_error(checked.error());
  return std::move(*checked);
}

PackageSource package_source_of(const FeedPackage& package) {
  std::string_view path = package.url;
  path = path.substr(0, path.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const std::optional<char> byte =
        segment[i] == '%' && i + 2 < segment.size() ? percent_byte(segment[i + 1], segment[i + 2]) : std::nullopt;
    if (byte) {
      name.push_back(*byte);
      i += 2;
    } else {
      name.push_back(segment[i]);
    }
  }
  return PackageSource{package.url, std::move(name), package.size, package.sha256,
                       package.signature_url.value_or("")};
}

Result<std::optional<fs::path>> app_root_key_file(const fs::path& app_root) {
  const fs::path key_file = app_root / std::string(TRUSTED_KEYS_FILE_NAME);
  auto status = file_status(key_file);
  if (status) return std::optional<fs::path>(key_file);
  if (status.error().kind == ErrorKind::NotFound) return std::optional<fs::path>();
  return std::unexpected(Error{"cannot examine " + path_to_text(key_file) + ": " + status.error().message,
                               status.error().kind});
}

}  // namespace brisvane
