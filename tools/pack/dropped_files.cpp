// The manifest's delete list: the files an earlier release installed that the new one no
// longer ships, merged with the entries given on the command line.
#include "pack/dropped_files.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/relative_path.h"
#include "intake/manifest_validation.h"
#include "intake/package_check.h"
#include "records/preserved_paths.h"

namespace brisvane {

namespace {

// Whether a strict ancestor of `key` ("a" and "a/b" for "a/b/c") is in `keys`.
bool has_ancestor_in(const std::string& key, const std::unordered_set<std::string>& keys) {
  for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    if (keys.contains(key.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> dropped_files(const std::vector<std::string>& earlier_files, const UpdateManifest& manifest) {
  std::unordered_set<std::string> new_keys;
  // Every folder above a new file, so that "a file that became a folder" is one lookup.
  std::unordered_set<std::string> new_folders;
  new_keys.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) {
    const std::string key = path_key(file.path);
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      new_folders.insert(key.substr(0, slash));
    }
    new_keys.insert(key);
  }
  const PreservedPaths preserved(manifest.preserve);
  const std::string keys_file = path_key(TRUSTED_KEYS_FILE_NAME);
  std::vector<std::string> dropped;
  for (const std::string& path : earlier_files) {
    const std::string key = path_key(path);
    if (new_keys.contains(key) || new_folders.contains(key) || has_ancestor_in(key, new_keys)) continue;
    if (is_protected_key(key) || preserved.overlaps(key) || key == keys_file) continue;
    if (!check_relative_path(path, /*allow_dot=*/false)) continue;
    dropped.push_back(path);
  }
  return dropped;
}

std::vector<std::string> merge_delete_paths(const std::vector<std::string>& explicit_entries,
                                            const std::vector<std::string>& dropped) {
  std::vector<std::pair<std::string, std::string>> keyed;  // (path key, text)
  keyed.reserve(explicit_entries.size() + dropped.size());
  for (const auto* list : {&explicit_entries, &dropped}) {
    for (const std::string& path : *list) keyed.emplace_back(path_key(path), path);
  }
  std::sort(keyed.begin(), keyed.end());
  // A key sorts after every key that is a prefix of it, so the entries that could cover an
  // entry have all been seen when it comes.
  std::unordered_set<std::string> kept_keys;
  std::vector<std::string> merged;
  for (auto& [key, path] : keyed) {
    if (kept_keys.contains(key) || has_ancestor_in(key, kept_keys)) continue;
    kept_keys.insert(key);
    merged.push_back(std::move(path));
  }
  return merged;
}

}  // namespace brisvane
