// Whether a package's manifest may be applied to an app root with the given marker.
#include "intake/manifest_validation.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/digest.h"
#include "base/relative_path.h"
#include "base/version.h"
#include "intake/app_marker.h"
#include "intake/delta_validation.h"
#include "records/preserved_paths.h"
#include "text/unicode.h"

namespace brisvane {
namespace {

// Whether `key` covers some key of the sorted list: the keys below it sort together right
// after key + "/", so one binary search answers for inventories of any size.
bool covers_any(const std::vector<std::string>& sorted_keys, const std::string& key) {
  if (std::binary_search(sorted_keys.begin(), sorted_keys.end(), key)) return true;
  std::string below = key + "/";
  auto it = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), below);
  return it != sorted_keys.end() && it->starts_with(below);
}

}  // namespace

bool is_protected_key(std::string_view key) { return key_covers("updata", key); }

bool key_covers(std::string_view a, std::string_view b) {
  return b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

Status validate_manifest(const UpdateManifest& manifest, const ProductMarker& marker) {
  if (manifest.format_version != FULL_FORMAT_VERSION && manifest.format_version != DELTA_FORMAT_VERSION) {
    return make_error("unsupported update format: " + std::to_string(manifest.format_version));
  }
  if (manifest.product != marker.product) {
    return make_error("the package belongs to a different product");
  }
  if (manifest.channel != marker.channel) {
    return make_error("the package belongs to a different release channel");
  }
  if (normalize_arch(manifest.arch) != normalize_arch(marker.arch)) {
    return make_error("the package architecture does not match this app");
  }
  if (compare_versions(manifest.version, marker.version) < 0) {
    return make_error("refusing to downgrade from " + marker.version + " to " + manifest.version);
  }
  RETURN_IF_ERROR(check_relative_path(manifest.payload_root, /*allow_dot=*/true));
  for (const std::string* name :
       {&manifest.entry_exe, &manifest.launcher_exe, &manifest.updater_exe}) {
    RETURN_IF_ERROR(check_relative_path(*name, /*allow_dot=*/false));
  }
  if (to_unicode_lower(manifest.launcher_exe) != to_unicode_lower(marker.launcher_exe)) {
    return make_error(
        "the primary executable name must remain stable so existing shortcuts keep working");
  }
  if (manifest.files.empty()) return make_error("the update file inventory is empty");

  std::unordered_set<std::string> file_keys;
  file_keys.reserve(manifest.files.size());
  // Each size is at most the limit and the sum stops as soon as it passes it, so the sum
  // never exceeds twice the limit: no overflow, however many files.
  std::uint64_t declared = 0;
  for (const ManifestFile& file : manifest.files) {
    if (file.size > MAX_DECLARED_BYTES || (declared += file.size) > MAX_DECLARED_BYTES) {
      return make_error("the package declares more than " + std::to_string(MAX_DECLARED_BYTES) + " bytes of files");
    }
    RETURN_IF_ERROR(check_relative_path(file.path, /*allow_dot=*/false));
    std::string key = path_key(file.path);
    if (is_protected_key(key)) {
      return make_error("the update package cannot write protected path: " + file.path);
    }
    if (!file_keys.insert(std::move(key)).second) {
      return make_error("duplicate update file: " + file.path);
    }
    if (!is_digest_text(file.sha256)) return make_error("invalid SHA-256 for " + file.path);
  }
  for (const std::string* name :
       {&manifest.entry_exe, &manifest.launcher_exe, &manifest.updater_exe}) {
    if (!file_keys.contains(path_key(*name))) {
      return make_error("the file inventory must contain the primary executable and update agent");
    }
  }

  std::vector<std::string> sorted_file_keys(file_keys.begin(), file_keys.end());
  std::sort(sorted_file_keys.begin(), sorted_file_keys.end());

  for (const std::string& preserved : manifest.preserve) {
    RETURN_IF_ERROR(check_relative_path(preserved, /*allow_dot=*/false));
  }
  const PreservedPaths preserved(manifest.preserve);
  // A file standing where a preserved path's folder belongs would have the apply replace
  // that folder, and the user's data in it, by the file.
  if (!preserved.empty()) {
    for (const ManifestFile& file : manifest.files) {
      if (preserved.holds_below(path_key(file.path))) {
        return make_error("file path is an ancestor of a preserved path: " + file.path);
      }
    }
  }
  // The update must replace the marker and the programs it names: kept as they are, the
  // installed marker (or program) would never match the package, and every install would
  // roll back.
  if (!preserved.empty()) {
    const std::string marker_name(APP_MARKER_FILE_NAME);
    for (const std::string* name :
         {&marker_name, &manifest.launcher_exe, &manifest.entry_exe, &manifest.updater_exe}) {
      if (preserved.covers(path_key(*name))) {
        return make_error("preserved path covers a file the update must install: " + *name);
      }
    }
  }
  for (const std::string& deleted : manifest.delete_paths) {
    RETURN_IF_ERROR(check_relative_path(deleted, /*allow_dot=*/false));
    std::string key = path_key(deleted);
    if (is_protected_key(key)) {
      return make_error("the update package cannot delete protected path: " + deleted);
    }
    if (covers_any(sorted_file_keys, key)) {
      return make_error("delete path overlaps a new file: " + deleted);
    }
    if (preserved.overlaps(key)) {
      return make_error("delete path overlaps a preserved path: " + deleted);
    }
  }
  if (manifest.format_version == DELTA_FORMAT_VERSION) RETURN_IF_ERROR(validate_delta(manifest, marker));
  return {};
}

}  // namespace brisvane
