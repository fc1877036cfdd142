// Where each entry of a package belongs: its manifest, a folder, a delta package's patch, or a
// file of the inventory under the payload folder.
#include "transaction/package_layout.h"

#include <algorithm>
#include <optional>

#include "zip/zip_format.h"

namespace brisvane {
namespace {

// An entry's relative path as messages show it: pieces joined by a backslash on every system.
std::string entry_text(const RelativePath& path) { return relative_path_text(path, '\\'); }

// Whole pieces, exact case; an empty prefix starts every path.
bool starts_with_pieces(const RelativePath& path, const RelativePath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

constexpr std::uint16_t ENCRYPTED = 0x0001;

}  // namespace

PackageLayout::PackageLayout(const PackageCandidate& candidate) : candidate_(candidate) {
  const UpdateManifest& manifest = candidate.manifest;
  RelativePath manifest_folder = candidate.manifest_entry;
  if (!manifest_folder.empty()) manifest_folder.pop_back();
  prefix_ = manifest_folder;
  if (manifest.payload_root != ".") {
    for (std::string& piece : to_relative_path(manifest.payload_root)) prefix_.push_back(std::move(piece));
  }
  // Keys are unique because validation refuses duplicates.
  files_.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) files_.emplace(path_key(manifest.files[i].path), i);
  seen_files_.reserve(manifest.files.size());
  // A delta package carries the patches of its patched files beside the payload, and neither
  // those files nor its unchanged ones whole.
  for (std::size_t i = 0; i < manifest.delta.size(); ++i) {
    not_carried_.insert(path_key(manifest.delta[i].path));
    if (!manifest.delta[i].patch) continue;
    RelativePath patch_path = manifest_folder;
    for (std::string& piece : to_relative_path(*manifest.delta[i].patch)) patch_path.push_back(std::move(piece));
    patches_.emplace(path_key(relative_path_text(patch_path)), i);
  }
}

Result<EntryPlace> PackageLayout::place(const ZipEntry& entry) {
  const UpdateManifest& manifest = candidate_.manifest;
  const std::optional<RelativePath> path = zip_entry_path(entry.raw_name);
  if (!path) return make_error("unsafe ZIP path: " + entry.name);
  if (!entry.name.empty() && entry.name.back() == '/') return EntryPlace{};
  if (*path == candidate_.manifest_entry) return EntryPlace{};
  if (!patches_.empty()) {
    if (const auto patch = patches_.find(path_key(relative_path_text(*path))); patch != patches_.end()) {
      if (!seen_patches_.insert(patch->second).second) return make_error("duplicate ZIP file: " + entry_text(*path));
      if (entry.method != ZIP_METHOD_STORED || (entry.flags & ENCRYPTED) != 0 ||
          entry.compressed_size != entry.uncompressed_size) {
        return make_error("a patch must be stored uncompressed: " + manifest.delta[patch->second].patch.value_or(""));
      }
      return EntryPlace{EntryPlace::Kind::Patch, patch->second};
    }
  }
  if (!starts_with_pieces(*path, prefix_)) return make_error("unexpected file outside payload: " + entry_text(*path));
  const RelativePath rest(path->begin() + static_cast<std::ptrdiff_t>(prefix_.size()), path->end());
  const auto listed = files_.find(path_key(relative_path_text(rest)));
  if (listed == files_.end()) {
    return make_error("unexpected file not listed in update-info.json: " + entry_text(*path));
  }
  if (not_carried_.contains(listed->first)) {
    return make_error("a delta package carries a file it rebuilds: " + entry_text(*path));
  }
  if (!seen_files_.insert(listed->first).second) return make_error("duplicate ZIP file: " + entry_text(*path));
  const ManifestFile& file = manifest.files[listed->second];
  if (entry.uncompressed_size != file.size) return make_error("size mismatch for " + file.path);
  return EntryPlace{EntryPlace::Kind::Payload, listed->second};
}

Status PackageLayout::check_complete() const {
  if (seen_files_.size() < carried_count() || seen_patches_.size() < patches_.size()) {
    return make_error("the ZIP is missing one or more files from update-info.json");
  }
  return {};
}

}  // namespace brisvane
