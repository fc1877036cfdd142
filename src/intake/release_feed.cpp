// The release feed's bounded reader and its writer.
#include "intake/release_feed.h"

#include <array>

#include "base/digest.h"
#include "intake/feed_json.h"
#include "records/json_writer.h"

namespace brisvane {

namespace {

constexpr std::array<JsonFieldName, 7> PACKAGE_FIELDS = {{{"kind", true},
                                                          {"url", true},
                                                          {"size", true},
                                                          {"sha256", true},
                                                          {"signatureUrl", false},
                                                          {"baseVersion", false},
                                                          {"baseBuildId", false}}};

JsonResult<FeedPackage> read_package(JsonReader& reader) {
  FeedPackage package;
  std::string kind;
  std::optional<std::string> base_version;
  std::optional<std::uint64_t> base_build;
  RETURN_IF_ERROR(
      read_json_object(reader, "a feed package", PACKAGE_FIELDS, [&](std::size_t index) -> JsonResult<void> {
        switch (index) {
          case 0:
            return store_json_value(kind, [&] { return reader.read_string(); });
          case 1:
            return store_json_value(package.url, [&] { return reader.read_string(); });
          case 2:
            return store_json_value(package.size, [&] { return reader.read_u64(); });
          case 3:
            return store_json_value(package.sha256, [&] { return reader.read_string(); });
          case 4:
            return store_json_value(package.signature_url, [&] { return read_nullable_string(reader); });
          case 5:
            return store_json_value(base_version, [&] { return read_nullable_string(reader); });
          default:
            return store_json_value(base_build, [&] { return read_nullable_u64(reader); });
        }
      }));
  if (kind == "full") {
    package.kind = FeedPackageKind::Full;
    if (base_version || base_build) {
      return std::unexpected(
          JsonError{"invalid feed: the full package " + package.url + " names a base", std::nullopt});
    }
  } else if (kind == "delta") {
    package.kind = FeedPackageKind::Delta;
    if (!base_version) {
      return std::unexpected(JsonError{"invalid feed: the delta " + package.url + " has no baseVersion", std::nullopt});
    }
    package.base = DeltaBase{*base_version, base_build};
  } else {
    return std::unexpected(JsonError{"invalid feed: unknown package kind \"" + kind + "\"", std::nullopt});
  }
  return package;
}

constexpr std::array<JsonFieldName, 7> RELEASE_FIELDS = {{{"version", true},
                                                          {"buildId", false},
                                                          {"minUpdaterVersion", true},
                                                          {"publishedAt", false},
                                                          {"notes", false},
                                                          {"rollout", true},
                                                          {"packages", true}}};

JsonResult<FeedRelease> read_release(JsonReader& reader) {
  FeedRelease release;
  RETURN_IF_ERROR(
      read_json_object(reader, "a feed release", RELEASE_FIELDS, [&](std::size_t index) -> JsonResult<void> {
        switch (index) {
          case 0:
            return store_json_value(release.version, [&] { return reader.read_string(); });
          case 1:
            return store_json_value(release.build_id, [&] { return read_nullable_u64(reader); });
          case 2:
            return store_json_value(release.min_updater_version, [&] { return reader.read_u32(); });
          case 3:
            return store_json_value(release.published_at, [&] { return read_nullable_u64(reader); });
          case 4:
            return store_json_value(release.notes, [&] { return read_nullable_string(reader); });
          case 5:
            return store_json_value(release.rollout_percent, [&] { return reader.read_u32(); });
          default:
            return read_json_list(reader, MAX_RELEASE_PACKAGES, "a release", "packages", [&]() -> JsonResult<void> {
              ASSIGN_OR_RETURN(FeedPackage package, read_package(reader));
              release.packages.push_back(std::move(package));
              return {};
            });
        }
      }));
  return release;
}

constexpr std::array<JsonFieldName, 7> FEED_FIELDS = {{{"formatVersion", true},
                                                       {"product", true},
                                                       {"channel", true},
                                                       {"arch", true},
                                                       {"sequence", true},
                                                       {"expiresAt", true},
                                                       {"releases", true}}};

JsonResult<ReleaseFeed> read_feed(JsonReader& reader) {
  ReleaseFeed feed;
  RETURN_IF_ERROR(read_json_object(reader, "a release feed", FEED_FIELDS, [&](std::size_t index) -> JsonResult<void> {
    switch (index) {
      case 0:
        return store_json_value(feed.format_version, [&] { return reader.read_u32(); });
      case 1:
        return store_json_value(feed.product, [&] { return reader.read_string(); });
      case 2:
        return store_json_value(feed.channel, [&] { return reader.read_string(); });
      case 3:
        return store_json_value(feed.arch, [&] { return reader.read_string(); });
      case 4:
        return store_json_value(feed.sequence, [&] { return reader.read_u64(); });
      case 5:
        return store_json_value(feed.expires_at, [&] { return reader.read_u64(); });
      default:
        return read_json_list(reader, MAX_FEED_RELEASES, "the feed", "releases", [&]() -> JsonResult<void> {
          ASSIGN_OR_RETURN(FeedRelease release, read_release(reader));
          feed.releases.push_back(std::move(release));
          return {};
        });
    }
  }));
  RETURN_IF_ERROR(reader.end_input());
  return feed;
}

std::string release_name(const FeedRelease& release) {
  return release.version + " build " + (release.build_id ? std::to_string(*release.build_id) : std::string("none"));
}

// The rules about the values, once the feed has been read whole.
Status check_feed_values(const ReleaseFeed& feed) {
  const auto invalid = [](std::string what) { return make_error("invalid feed: " + what); };
  if (feed.format_version != FEED_FORMAT_VERSION) {
    return invalid("unsupported formatVersion " + std::to_string(feed.format_version));
  }
  for (const auto& [name, text] :
       {std::pair{"product", &feed.product}, std::pair{"channel", &feed.channel}, std::pair{"arch", &feed.arch}}) {
    if (text->empty()) return invalid(std::string(name) + " is empty");
  }
  for (std::size_t i = 0; i < feed.releases.size(); ++i) {
    const FeedRelease& release = feed.releases[i];
    if (release.version.empty()) return invalid("a release has an empty version");
    const std::string name = release_name(release);
    if (release.rollout_percent > FULL_ROLLOUT_PERCENT) {
      return invalid("release " + name + " has a rollout of " + std::to_string(release.rollout_percent) + " percent");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (feed.releases[j].version == release.version && feed.releases[j].build_id == release.build_id) {
        return invalid("release " + name + " is listed twice");
      }
    }
    std::size_t full = 0;
    for (const FeedPackage& package : release.packages) {
      if (package.url.empty()) return invalid("a package of release " + name + " has an empty url");
      if (package.sha256.size() != 64 || !is_digest_text(package.sha256)) {
        return invalid("the package " + package.url + " has no SHA-256 of 64 hex digits");
      }
      if (package.signature_url && package.signature_url->empty()) {
        return invalid("the package " + package.url + " has an empty signatureUrl");
      }
      if (package.kind == FeedPackageKind::Full) ++full;
    }
    if (full != 1) {
      return invalid("release " + name + " has " + std::to_string(full) + " full packages; it needs exactly one");
    }
  }
  return {};
}

void write_nullable_text(JsonPrettyWriter& json, std::string_view key, const std::optional<std::string>& text) {
  json.key(key);
  json.string_or_null(text);
}

}  // namespace

std::string_view feed_package_kind_name(FeedPackageKind kind) {
  return kind == FeedPackageKind::Full ? "full" : "delta";
}

const FeedPackage& full_package_of(const FeedRelease& release) {
  for (const FeedPackage& package : release.packages) {
    if (package.kind == FeedPackageKind::Full) return package;
  }
  return release.packages.front();
}

Result<ReleaseFeed> parse_release_feed(std::string_view bytes) {
  if (bytes.size() > MAX_FEED_BYTES) {
    return std::unexpected(
        Error{"the feed is larger than " + std::to_string(MAX_FEED_BYTES) + " bytes", ErrorKind::Malformed});
  }
  JsonReader reader(bytes);
  auto feed = read_feed(reader);
  if (!feed) return std::unexpected(reader.to_error(feed.error()));
  if (Status values = check_feed_values(*feed); !values) {
    return std::unexpected(Error{values.error().message, ErrorKind::Malformed});
  }
  return std::move(*feed);
}

std::string format_release_feed(const ReleaseFeed& feed) {
  JsonPrettyWriter json;
  json.begin_object();
  json.key("formatVersion");
  json.unsigned_value(feed.format_version);
  json.key("product");
  json.string_value(feed.product);
  json.key("channel");
  json.string_value(feed.channel);
  json.key("arch");
  json.string_value(feed.arch);
  json.key("sequence");
  json.unsigned_value(feed.sequence);
  json.key("expiresAt");
  json.unsigned_value(feed.expires_at);
  json.key("releases");
  json.begin_array();
  for (const FeedRelease& release : feed.releases) {
    json.begin_object();
    json.key("version");
    json.string_value(release.version);
    json.key("buildId");
    json.unsigned_or_null(release.build_id);
    json.key("minUpdaterVersion");
    json.unsigned_value(release.min_updater_version);
    json.key("publishedAt");
    json.unsigned_or_null(release.published_at);
    write_nullable_text(json, "notes", release.notes);
    json.key("rollout");
    json.unsigned_value(release.rollout_percent);
    json.key("packages");
    json.begin_array();
    for (const FeedPackage& package : release.packages) {
      json.begin_object();
      json.key("kind");
      json.string_value(feed_package_kind_name(package.kind));
      json.key("url");
      json.string_value(package.url);
      json.key("size");
      json.unsigned_value(package.size);
      json.key("sha256");
      json.string_value(package.sha256);
      write_nullable_text(json, "signatureUrl", package.signature_url);
      write_nullable_text(json, "baseVersion",
                          package.base ? std::optional<std::string>(package.base->version) : std::nullopt);
      json.key("baseBuildId");
      json.unsigned_or_null(package.base ? package.base->build_id : std::nullopt);
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return json.text() + "\n";
}

}  // namespace brisvane
