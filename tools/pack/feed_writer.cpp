// The release feed of a folder of published packages.
#include "pack/feed_writer.h"

#include <algorithm>
#include <cctype>

#include "base/atomic_write.h"
#include "base/digest.h"
#include "base/path_ops.h"
#include "base/text_file.h"
#include "base/version.h"
#include "intake/manifest_reader.h"
#include "intake/package_check.h"
#include "pack/package_manifest.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "signature/file_hash.h"
#include "signature/signature_check.h"
#include "text/utf8.h"

namespace brisvane {

namespace {

// One package of the folder, read and proved.
struct FolderPackage {
  std::string file_name;
  UpdateManifest manifest;
  FeedPackage entry;
};

bool ends_with_zip(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".zip";
}

Result<FolderPackage> read_folder_package(const FeedRequest& request, const std::filesystem::path& zip,
                                          const std::string& name) {
  const auto fault = [&](std::string what) { return make_error(name + ": " + what); };
  auto candidate = read_package_manifest(zip);
  if (!candidate) return fault(candidate.error().message);
  FolderPackage package{name, std::move(candidate->manifest), {}};
  auto sidecar = read_file_at_most(with_suffix(zip, SIDECAR_SUFFIX), 4096, "the sidecar");
  if (!sidecar)
    return fault("no readable sidecar " + name + std::string(SIDECAR_SUFFIX) + ": " + sidecar.error().message);
  const std::string declared = sidecar->substr(0, std::min<std::size_t>(64, sidecar->size()));
  if (!is_digest_text(declared)) return fault("invalid ZIP SHA-256 sidecar");
  ASSIGN_OR_RETURN(const FileStatus status, file_status(zip));
  ASSIGN_OR_RETURN(const std::string actual, file_sha256(zip));
  if (!same_digest(declared, actual)) return fault("ZIP SHA-256 does not match its sidecar");
  FeedPackage& entry = package.entry;
  entry.kind = package.manifest.base ? FeedPackageKind::Delta : FeedPackageKind::Full;
  entry.url = package_url(request.base_url, name);
  entry.size = status.size;
  entry.sha256 = actual;
  entry.base = package.manifest.base;
  const std::filesystem::path signature_path = with_suffix(zip, SIGNATURE_SUFFIX);
  if (path_exists(signature_path)) {
    entry.signature_url = package_url(request.base_url, name + std::string(SIGNATURE_SUFFIX));
  }
  if (request.signing_key) {
    const std::vector<PublicKey> keys = {request.signing_key->public_key};
    auto proof = prove_package(zip, &keys, [](std::string_view) {});
    if (!proof) return fault("not signed by the feed's key: " + proof.error().message);
  }
  return package;
}

bool same_release(const FeedRelease& release, const UpdateManifest& manifest) {
  return release.version == manifest.version && release.build_id == manifest.build_id;
}

std::string release_text(const FeedRelease& release) {
  return release.build_id ? release.version + " build " + std::to_string(*release.build_id) : release.version;
}

// The feed already at the output, when there is one.
Result<std::optional<ReleaseFeed>> read_earlier_feed(const std::filesystem::path& output) {
  if (!path_exists(output)) return std::optional<ReleaseFeed>();
  auto text = read_file_at_most(output, MAX_FEED_BYTES, "the feed");
  if (!text) return prefix_error("cannot read the earlier feed " + path_to_text(output) + ": ", text.error());
  auto feed = parse_release_feed(*text);
  if (!feed) return prefix_error("cannot read the earlier feed " + path_to_text(output) + ": ", feed.error());
  return std::optional<ReleaseFeed>(std::move(*feed));
}

}  // namespace

std::string package_url(std::string_view base_url, std::string_view file_name) {
  std::string url(base_url);
  if (url.empty() || url.back() != '/') url += '/';
  constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : file_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      url += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      url += c;
    } else {
      url += '%';
      url += HEX[byte >> 4];
      url += HEX[byte & 0xF];
    }
  }
  return url;
}

Result<FeedSummary> write_release_feed(const FeedRequest& request) {
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, list_directory(request.folder));
  std::vector<std::string> names;
  for (const DirEntry& entry : entries) {
    const std::string name = path_to_text(entry.name);
    if (entry.status.is_regular && ends_with_zip(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<FolderPackage> packages;
  for (const std::string& name : names) {
    ASSIGN_OR_RETURN(FolderPackage package, read_folder_package(request, request.folder / path_from_text(name), name));
    if (request.channel && package.manifest.channel != *request.channel) continue;
    if (!packages.empty()) {
      const UpdateManifest& first = packages.front().manifest;
      if (package.manifest.channel != first.channel) {
        return make_error("the folder holds packages of the channels " + first.channel + " and " +
                          package.manifest.channel + ": choose one with --channel");
      }
      if (package.manifest.product != first.product || package.manifest.arch != first.arch) {
        return make_error(name + " is of " + package.manifest.product + " " + package.manifest.arch + ", but " +
                          packages.front().file_name + " of " + first.product + " " + first.arch);
      }
    }
    packages.push_back(std::move(package));
  }
  if (packages.empty()) {
    return make_error("no package" + (request.channel ? " of the channel " + *request.channel : std::string()) +
                      " in " + path_to_text(request.folder));
  }

  ReleaseFeed feed;
  feed.product = packages.front().manifest.product;
  feed.channel = packages.front().manifest.channel;
  feed.arch = packages.front().manifest.arch;
  for (const FolderPackage& package : packages) {
    const UpdateManifest& m = package.manifest;
    auto release = std::find_if(feed.releases.begin(), feed.releases.end(),
                                [&](const FeedRelease& r) { return same_release(r, m); });
    if (release == feed.releases.end()) {
      feed.releases.push_back(FeedRelease{
          m.version, m.build_id, m.min_updater_version, std::nullopt, std::nullopt, FULL_ROLLOUT_PERCENT, {}});
      release = feed.releases.end() - 1;
    }
    if (release->min_updater_version != m.min_updater_version) {
      return make_error("the packages of " + release_text(*release) + " need different agent revisions (" +
                        std::to_string(release->min_updater_version) + " and " + std::to_string(m.min_updater_version) +
                        ")");
    }
    if (m.created_at) {
      if (auto seconds = parse_iso8601_utc(*m.created_at)) {
        release->published_at = std::min(release->published_at.value_or(*seconds), *seconds);
      }
    }
    release->packages.push_back(package.entry);
  }
  if (feed.releases.size() > MAX_FEED_RELEASES) {
    return make_error("the feed would list " + std::to_string(feed.releases.size()) + " releases; at most " +
                      std::to_string(MAX_FEED_RELEASES) + " are read");
  }
  std::sort(feed.releases.begin(), feed.releases.end(), [](const FeedRelease& a, const FeedRelease& b) {
    const auto order = compare_versions(a.version, b.version);
    if (order != 0) return order > 0;
    return a.build_id.value_or(0) > b.build_id.value_or(0);
  });
  for (FeedRelease& release : feed.releases) {
    std::stable_sort(release.packages.begin(), release.packages.end(), [](const FeedPackage& a, const FeedPackage& b) {
      if (a.kind != b.kind) return a.kind == FeedPackageKind::Full;
      if (!a.base || !b.base) return false;
      const auto order = compare_versions(a.base->version, b.base->version);
      if (order != 0) return order > 0;
      return a.base->build_id.value_or(0) > b.base->build_id.value_or(0);
    });
    const auto fulls = std::count_if(release.packages.begin(), release.packages.end(),
                                     [](const FeedPackage& p) { return p.kind == FeedPackageKind::Full; });
    if (fulls != 1) {
      return make_error("release " + release_text(release) + " has " + std::to_string(fulls) +
                        " full packages in the folder; it needs exactly one, which every installation can install");
    }
    if (release.packages.size() > MAX_RELEASE_PACKAGES) {
      return make_error("release " + release_text(release) + " has more than " + std::to_string(MAX_RELEASE_PACKAGES) +
                        " packages");
    }
  }
  for (const auto& [version, percent] : request.rollouts) {
    bool found = false;
    for (FeedRelease& release : feed.releases) {
      if (release.version != version) continue;
      release.rollout_percent = percent;
      found = true;
    }
    if (!found) return make_error("--rollout names version " + version + ", which no package of the feed has");
  }
  for (const auto& [version, path] : request.notes) {
    ASSIGN_OR_RETURN(const std::string text, read_utf8_file_at_most(path, MAX_NOTES_BYTES));
    bool found = false;
    for (FeedRelease& release : feed.releases) {
      if (release.version != version) continue;
      release.notes = text;
      found = true;
    }
    if (!found) return make_error("--notes names version " + version + ", which no package of the feed has");
  }

  ASSIGN_OR_RETURN(const std::optional<ReleaseFeed> earlier, read_earlier_feed(request.output));
  if (earlier && (earlier->product != feed.product || earlier->channel != feed.channel)) {
    return make_error(path_to_text(request.output) + " is the feed of " + earlier->product + " " + earlier->channel +
                      ", not of " + feed.product + " " + feed.channel);
  }
  if (request.sequence) {
    if (earlier && *request.sequence <= earlier->sequence) {
      return make_error("--sequence " + std::to_string(*request.sequence) + " is not higher than the sequence " +
                        std::to_string(earlier->sequence) + " of " + path_to_text(request.output) +
                        ": installations that read that feed would refuse this one");
    }
    feed.sequence = *request.sequence;
  } else {
    feed.sequence = earlier ? earlier->sequence + 1 : request.now_seconds;
  }
  if (earlier) {
    for (const FeedRelease& release : feed.releases) {
      for (const FeedRelease& before : earlier->releases) {
        if (before.version == release.version && before.build_id == release.build_id &&
            before.rollout_percent > release.rollout_percent) {
          return make_error("release " + release_text(release) + " was rolled out to " +
                            std::to_string(before.rollout_percent) + " percent; a rollout cannot be lowered to " +
                            std::to_string(release.rollout_percent) + " (installations keep the highest they saw)");
        }
      }
    }
  }
  feed.expires_at = request.now_seconds + request.expiry_days * 86400;

  const std::string text = format_release_feed(feed);
  if (text.size() > MAX_FEED_BYTES) {
    return make_error("the feed would be " + std::to_string(text.size()) + " bytes; installations read at most " +
                      std::to_string(MAX_FEED_BYTES));
  }
  FeedSummary summary{feed, request.output, text.size(), {}, std::nullopt, std::nullopt};
  {
    Sha256 hash;
    hash.update(text);
    const auto digest = hash.finish();
    summary.feed_sha256 = to_hex(digest);
  }
  const std::filesystem::path signature_path = with_suffix(request.output, FEED_SIGNATURE_SUFFIX);
  if (request.signing_key) {
    FileHasher hasher;
    hasher.update(text);
    const SignatureFile signature =
        sign_file_hash(*request.signing_key, hasher.finish(), "signature from brisvane-pack secret key",
                       "timestamp:" + std::to_string(request.now_seconds) +
                           "\tfile:" + path_to_text(request.output.filename()) + "\thashed");
    RETURN_IF_ERROR(replace_file_contents(signature_path, format_signature_file(signature)));
    summary.signature = signature_path;
    summary.signing_key_id = request.signing_key->public_key.id;
  } else if (path_exists(signature_path)) {
    RETURN_IF_ERROR(delete_file(signature_path));
  }
  RETURN_IF_ERROR(replace_file_contents(request.output, text));
  return summary;
}

}  // namespace brisvane
