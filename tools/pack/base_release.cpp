// The previous release a delta package is built against: its folder, or its full package unpacked.
#include "pack/base_release.h"

#include "base/relative_path.h"
#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/manifest_reader.h"
#include "pack/package_manifest.h"
#include "pack/payload_extraction.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

BaseRelease::BaseRelease(BaseRelease&& other) noexcept
    : base(std::move(other.base)),
      marker(std::move(other.marker)),
      root(std::move(other.root)),
      files(std::move(other.files)),
      temporary_(std::move(other.temporary_)) {
  other.temporary_.clear();
}

BaseRelease& BaseRelease::operator=(BaseRelease&& other) noexcept {
  if (this != &other) {
    if (!temporary_.empty()) (void)remove_path(temporary_);
    base = std::move(other.base);
    marker = std::move(other.marker);
    root = std::move(other.root);
    files = std::move(other.files);
    temporary_ = std::move(other.temporary_);
    other.temporary_.clear();
  }
  return *this;
}

BaseRelease::~BaseRelease() {
  if (!temporary_.empty()) (void)remove_path(temporary_);
}

const BaseFile* BaseRelease::find(const std::string& path) const {
  const auto found = files.find(path_key(path));
  return found == files.end() ? nullptr : &found->second;
}

std::vector<std::string> BaseRelease::paths() const {
  std::vector<std::string> all;
  all.reserve(files.size());
  for (const auto& [key, entry] : files) all.push_back(entry.file.path);
  return all;
}

Result<BaseRelease> load_base_release(const BaseSource& base_source, ProgressMeter& progress, std::string_view role) {
  const std::string shown = "the " + std::string(role) + " " + path_to_text(base_source.path);
  BaseRelease release;
  std::unordered_map<std::string, std::string> known_digests;
  if (is_folder(base_source.path)) {
    release.root = base_source.path;
    release.base.build_id = base_source.build_id;
  } else if (path_exists(base_source.path)) {
    ASSIGN_OR_RETURN(PackageCandidate candidate, read_package_manifest(base_source.path));
    if (candidate.manifest.format_version != FULL_FORMAT_VERSION) {
      return make_error(shown + " is a delta package; give the previous release's full package or folder");
    }
    RETURN_IF_ERROR(check_manifest_alone(candidate.manifest));
    const std::optional<std::uint64_t>& build = candidate.manifest.build_id;
    if (base_source.build_id && base_source.build_id != build) {
      return make_error("--base-build-id " + std::to_string(*base_source.build_id) + " differs from the base package's buildId " +
                        (build ? std::to_string(*build) : std::string("null")));
    }
    release.base.build_id = build;
    release.base.version = candidate.manifest.version;
    release.temporary_ = temp_directory() / ("brisvane-pack-base-" + std::to_string(current_pid()) + "-" +
                                             std::to_string(wall_clock_millis()));
    RETURN_IF_ERROR(create_folders(release.temporary_));
    auto extracted = extract_and_prove(candidate, release.temporary_, progress, "extracting " + std::string(role));
    progress.finish();
    if (!extracted) return prefix_error(shown + ": ", extracted.error());
    release.root = extracted->payload_folder;
    for (const ManifestFile& file : candidate.manifest.files) known_digests.emplace(path_key(file.path), file.sha256);
  } else {
    return make_error(shown + " is neither a folder nor a package");
  }

  auto marker = read_app_marker(release.root);
  if (!marker) return prefix_error(shown + ": ", marker.error());
  release.marker = std::move(*marker);
  if (release.base.version.empty()) release.base.version = release.marker.version;

  auto listed = scan_source_tree(release.root);
  if (!listed) return prefix_error(shown + ": ", listed.error());
  release.files.reserve(listed->size());
  for (SourceFile& file : *listed) {
    std::string key = path_key(file.path);
    BaseFile entry{std::move(file), std::nullopt};
    if (const auto digest = known_digests.find(key); digest != known_digests.end()) entry.sha256 = digest->second;
    release.files.emplace(std::move(key), std::move(entry));
  }
  return release;
}

}  // namespace brisvane
