// The rules a delta manifest adds to those of every manifest: a base, and a coherent account of
// how each file it does not carry whole is obtained.
#include "intake/delta_validation.h"

#include <unordered_map>
#include <unordered_set>

#include "base/digest.h"
#include "base/relative_path.h"
#include "base/version.h"
#include "records/preserved_paths.h"

namespace brisvane {
namespace {

// The ZIP path of a payload file, relative to the manifest's folder, as a path key.
std::string payload_key(const UpdateManifest& manifest, const std::string& path) {
  return path_key(manifest.payload_root == "." ? path : manifest.payload_root + "/" + path);
}

}  // namespace

Status validate_delta(const UpdateManifest& manifest, const ProductMarker& marker) {
  if (!manifest.base) return make_error("a delta package must name the build it applies to");
  if (compare_versions(manifest.base->version, marker.version) != 0) {
    return make_error("this delta package applies to " + manifest.base->version + " but " + marker.version +
                      " is installed: " + std::string(FULL_PACKAGE_NEEDED));
  }
  std::unordered_map<std::string, const ManifestFile*> files;
  std::unordered_set<std::string> payload_keys;
  files.reserve(manifest.files.size());
  payload_keys.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) {
    files.emplace(path_key(file.path), &file);
    payload_keys.insert(payload_key(manifest, file.path));
  }
  const PreservedPaths preserved(manifest.preserve);
  std::unordered_set<std::string> described;
  std::unordered_set<std::string> patches;
  for (const DeltaFile& entry : manifest.delta) {
    RETURN_IF_ERROR(check_relative_path(entry.path, /*allow_dot=*/false));
    const auto file = files.find(path_key(entry.path));
    if (file == files.end()) return make_error("delta entry is not in the file inventory: " + entry.path);
    if (!described.insert(file->first).second) return make_error("duplicate delta entry: " + entry.path);
    if (file->first == path_key(manifest.updater_exe)) {
      return make_error("a delta package carries the update agent whole");
    }
    // The user's copy of a preserved file is not the release's: it can be no base.
    if (preserved.covers(file->first)) return make_error("a delta package carries a preserved file whole: " + entry.path);
    if (!is_digest_text(entry.base_sha256)) return make_error("invalid base SHA-256 for " + entry.path);
    if (entry.source == DELTA_UNCHANGED) {
      if (entry.patch) return make_error("an unchanged file has no patch: " + entry.path);
      if (!same_digest(entry.base_sha256, file->second->sha256)) {
        return make_error("an unchanged file must keep its SHA-256: " + entry.path);
      }
    } else if (entry.source == DELTA_PATCHED) {
      if (!entry.patch) return make_error("a patched file needs its patch: " + entry.path);
      RETURN_IF_ERROR(check_relative_path(*entry.patch, /*allow_dot=*/false));
      const std::string key = path_key(*entry.patch);
      if (payload_keys.contains(key)) return make_error("the patch of " + entry.path + " is a payload file: " + *entry.patch);
      if (!patches.insert(key).second) return make_error("duplicate patch: " + *entry.patch);
    } else {
      return make_error("unknown delta source for " + entry.path + ": " + entry.source);
    }
  }
  return {};
}

std::vector<std::string> unchanged_files(const UpdateManifest& manifest) {
  std::vector<std::string> paths;
  for (const DeltaFile& entry : manifest.delta) {
    if (entry.source == DELTA_UNCHANGED) paths.push_back(entry.path);
  }
  return paths;
}

}  // namespace brisvane
