// The release feed and the package download as an application calls them.
#include <atomic>
#include <chrono>

#include "app_kit/api_boundary.h"
#include "app_kit/brisvane_app.h"
#include "base/app_paths.h"
#include "download/feed_download.h"
#include "download/package_download.h"
#include "platform/path_text.h"

namespace brisvane {
namespace {

// Carries C calls from an application into the feed check and the package download, and turns
// their failures into result codes with a message. Each fallible entry point runs its body through
// api_call, tests the caller's pointers and texts first, and builds C++ options from them before
// any feed or package work starts. A feed check hands out an offer whose texts belong to the
// caller until brisvane_offer_free. Downloading or accepting a package rebuilds its source from
// that offer, so the offer must still hold its texts then. Nothing is kept in memory here from one
// call to the next.
std::unexpected<ApiError> api_failure(brisvane_result code, std::string message) {
  return std::unexpected(ApiError{code, std::move(message)});
}

// The code of a failed transfer: a refused URL or redirect, or more bytes than declared, is
// the publisher's data failing its proof; everything else may work on a later try.
brisvane_result transfer_code(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::RefusedUrl:
    case HttpErrorKind::RefusedRedirect:
    case HttpErrorKind::TooLarge: return BRISVANE_REFUSED;
    case HttpErrorKind::Cancelled: return BRISVANE_CANCELLED;
    case HttpErrorKind::Sink: return BRISVANE_SYSTEM_ERROR;
    // A kind added to HttpErrorKind later lands here and counts as a network error, so one that a
    // retry cannot cure needs its own case above.
    default: return BRISVANE_NETWORK_ERROR;
  }
}

brisvane_result feed_code(const FeedCheckError& error) {
  switch (error.kind) {
    // A transfer failure that carries no kind is read as Network and so becomes
    // BRISVANE_NETWORK_ERROR.
    case FeedCheckErrorKind::Transfer: return transfer_code(error.transfer.value_or(HttpErrorKind::Network));
    case FeedCheckErrorKind::Untrusted: return BRISVANE_REFUSED;
    case FeedCheckErrorKind::Malformed: return BRISVANE_MALFORMED;
    case FeedCheckErrorKind::Expired: return BRISVANE_FEED_EXPIRED;
    case FeedCheckErrorKind::RolledBack: return BRISVANE_FEED_ROLLED_BACK;
    case FeedCheckErrorKind::NoUpdate: return BRISVANE_NO_UPDATE;
    case FeedCheckErrorKind::Storage: return BRISVANE_SYSTEM_ERROR;
  }
  // Reached only by a value outside the cases above. Leaving out a default lets the compiler warn
  // when a new kind has no case.
  return BRISVANE_SYSTEM_ERROR;
}

brisvane_result download_code(const DownloadError& error) {
  switch (error.kind) {
    case DownloadErrorKind::Transfer: return transfer_code(error.transfer.value_or(HttpErrorKind::Network));
    // Wrong size, digest and signature share one code with a refused URL, so a caller can tell
    // them apart only by the message.
    case DownloadErrorKind::WrongSize:
    case DownloadErrorKind::WrongDigest:
    case DownloadErrorKind::WrongSignature: return BRISVANE_REFUSED;
    // The source was built from the offer the caller passed in, so a bad one is reported as a bad
    // argument.
    case DownloadErrorKind::BadSource: return BRISVANE_INVALID_ARGUMENT;
    case DownloadErrorKind::Storage: return BRISVANE_SYSTEM_ERROR;
  }
  return BRISVANE_SYSTEM_ERROR;
}

// The options a caller gave, NULL and zero fields meaning the defaults.
std::expected<HttpOptions, ApiError> http_options(const brisvane_fetch_options* given) {
  HttpOptions http;
  if (given == nullptr) return http;
  if (given->ca_bundle != nullptr) {
    if (ApiStatus text = require_text(given->ca_bundle, "ca_bundle"); !text) return std::unexpected(text.error());
    http.ca_bundle = path_from_text(given->ca_bundle);
  }
  // Assigned even when zero: a given struct always decides this, while a zero in the number fields
  // below leaves the default alone.
  http.allow_plain_http = given->allow_plain_http != 0;
  // Each number is judged by itself. With a connect timeout of 0 and low_speed_seconds of 30, only
  // the low-speed window changes; a timeout of zero cannot be requested.
  if (given->connect_timeout_seconds != 0) {
    http.connect_timeout = std::chrono::seconds(given->connect_timeout_seconds);
  }
  if (given->low_speed_bytes_per_second != 0) http.low_speed_bytes_per_second = given->low_speed_bytes_per_second;
  if (given->low_speed_seconds != 0) http.low_speed_window = std::chrono::seconds(given->low_speed_seconds);
  return http;
}

// Writes into the caller's struct instead of returning one, so that when a later step throws, the
// texts already copied can still be reached and freed. `filled` must arrive zeroed for that to
// work.
void fill_offer(const FeedCheck& check, brisvane_offer& filled) {
  const FeedRelease& release = check.offer.release;
  const FeedPackage& package = check.offer.package;
  const PackageSource source = package_source_of(package);
  filled.version = copy_text(release.version);
  // The flag separates a release without a build id from one whose build id is 0; both leave
  // build_id at 0.
  filled.has_build_id = release.build_id ? 1 : 0;
  filled.build_id = release.build_id.value_or(0);
  filled.notes = copy_text(release.notes);
  // No flag goes with this field: 0 also stands for a release without a publication time.
  filled.published_at = release.published_at.value_or(0);
  filled.rollout_percent = release.rollout_percent;
  filled.is_delta = package.kind == FeedPackageKind::Delta ? 1 : 0;
  filled.package_url = copy_text(package.url);
  filled.file_name = copy_text(source.file_name);
  filled.size = package.size;
  filled.sha256 = copy_text(package.sha256);
  filled.signature_url = copy_text(package.signature_url);
  filled.feed_sequence = check.sequence;
  filled.feed_signed = check.signed_by ? 1 : 0;
}

// The package an offer names, as the application handed it back.
std::expected<PackageSource, ApiError> offer_source(const brisvane_offer* offer) {
  // Must come first, since the list below already reads the offer's fields.
  if (ApiStatus given = require_pointer(offer, "offer"); !given) return std::unexpected(given.error());
  // These three texts are required, and the first that fails ends the call under its own field
  // name.
  for (const auto& [text, name] : {std::pair{offer->package_url, "offer->package_url"},
                                   std::pair{offer->file_name, "offer->file_name"},
                                   std::pair{offer->sha256, "offer->sha256"}}) {
    if (ApiStatus given = require_text(text, name); !given) return std::unexpected(given.error());
  }
  PackageSource source{offer->package_url, offer->file_name, offer->size, offer->sha256, ""};
  // The signature URL is optional: NULL leaves it empty in the source, but one that is given must
  // pass the same text test as the others.
  if (offer->signature_url != nullptr) {
    if (ApiStatus given = require_text(offer->signature_url, "offer->signature_url"); !given) {
      return std::unexpected(given.error());
    }
    source.signature_url = offer->signature_url;
  }
  return source;
}

// The download's options for the app root: its key file, when it has one, must prove the package.
std::expected<DownloadOptions, ApiError> download_options(const std::filesystem::path& app_root,
                                                          const brisvane_fetch_options* given) {
  // Progress and cancel stay unset here; brisvane_download_offer adds them to the result
  // afterwards.
  DownloadOptions options;
  auto http = http_options(given);
  if (!http) return std::unexpected(http.error());
  options.http = std::move(*http);
  auto key_file = app_root_key_file(app_root);
  // A failed lookup ends the call, so it is never mistaken for an app root that has no key file.
  if (!key_file) return std::unexpected(api_error(key_file.error()));
  options.key_file = std::move(*key_file);
  return options;
}

}  // namespace
}  // namespace brisvane

extern "C" {

brisvane_result brisvane_check_feed(const char* app_root, const char* feed_url, const brisvane_fetch_options* options,
                                    brisvane_offer* offer, brisvane_error* error) {
  using namespace brisvane;
  // Cleared before any test, so after every failure the offer holds null pointers and can be
  // passed to brisvane_offer_free. Texts left from an earlier check are overwritten, not freed:
  // free an offer before using it again.
  if (offer != nullptr) *offer = brisvane_offer{};
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(offer, "offer"); !given) return given;
    if (ApiStatus given = require_text(app_root, "app_root"); !given) return given;
    if (ApiStatus given = require_text(feed_url, "feed_url"); !given) return given;
    FeedFetchOptions fetch;
    auto http = http_options(options);
    if (!http) return std::unexpected(http.error());
    fetch.http = std::move(*http);
    // Read here because it concerns the feed alone; a download given the same options ignores it.
    fetch.bypass_rollout = options != nullptr && options->bypass_rollout != 0;
    auto checked = check_feed_of_app_root(path_from_text(app_root), feed_url, fetch);
    if (!checked) return api_failure(feed_code(checked.error()), checked.error().message);
    // Filled apart from the caller's offer and copied over in one assignment at the end, so a
    // failure midway never shows there. If the third text copy throws, the first two are freed and
    // the other pointers are still null from this initialization.
    brisvane_offer filled{};
    try {
      fill_offer(*checked, filled);
    } catch (...) {
      brisvane_offer_free(&filled);
      throw;
    }
    *offer = filled;
    return {};
  });
}

void brisvane_offer_free(brisvane_offer* offer) {
  if (offer == nullptr) return;
  // These are the six fields fill_offer sets with copy_text; a text added there must be added here
  // or it leaks. The struct itself stays the caller's.
  for (char** text : {&offer->version, &offer->notes, &offer->package_url, &offer->file_name, &offer->sha256,
                      &offer->signature_url}) {
    brisvane::free_text(*text);
  }
}

brisvane_result brisvane_download_offer(const char* app_root, const brisvane_offer* offer,
                                        const brisvane_fetch_options* options, brisvane_progress_callback progress,
                                        void* context, brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_text(app_root, "app_root"); !given) return given;
    auto source = offer_source(offer);
    if (!source) return std::unexpected(source.error());
    const std::filesystem::path root = path_from_text(app_root);
    auto download = download_options(root, options);
    if (!download) return std::unexpected(download.error());
    // The callback's wish to stop reaches the transfer through the flag it polls.
    std::atomic<bool> cancel{false};
    // The options hold only a pointer to the flag, and the progress lambda captures by reference,
    // so both are usable only until this body returns.
    download->cancel = &cancel;
    if (progress != nullptr) {
      download->progress = [&](std::uint64_t held, std::uint64_t size) {
        // The flag is never reset: once the callback has returned nonzero, a later zero does not
        // withdraw the wish to stop.
        if (progress(held, size, context) != 0) cancel.store(true);
      };
    }
    auto done = download_package(root / std::string(UPDATE_INBOX_NAME), *source, *download);
    if (!done) return api_failure(download_code(done.error()), done.error().message);
    return {};
  });
}

brisvane_result brisvane_accept_download(const char* app_root, const brisvane_offer* offer, const char* file,
                                         const char* signature_file, brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_text(app_root, "app_root"); !given) return given;
    if (ApiStatus given = require_text(file, "file"); !given) return given;
    // Stays empty when the caller passes no signature file, which accept_package receives as such.
    std::optional<std::filesystem::path> signature;
    if (signature_file != nullptr) {
      if (ApiStatus given = require_text(signature_file, "signature_file"); !given) return given;
      signature = path_from_text(signature_file);
    }
    auto source = offer_source(offer);
    if (!source) return std::unexpected(source.error());
    const std::filesystem::path root = path_from_text(app_root);
    // This entry point takes no fetch options, so the HTTP defaults apply; the app root's key file
    // is looked up just as for a download.
    auto download = download_options(root, nullptr);
    if (!download) return std::unexpected(download.error());
    auto done = accept_package(root / std::string(UPDATE_INBOX_NAME), *source, path_from_text(file), signature,
                               *download);
    if (!done) return api_failure(download_code(done.error()), done.error().message);
    return {};
  });
}

}  // extern "C"
