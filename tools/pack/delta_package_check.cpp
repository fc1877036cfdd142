// Checking a delta package on its own, without the installed app its files are rebuilt from.
#include "pack/delta_package_check.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/digest.h"
#include "base/relative_path.h"
#include "pack/interrupt.h"
#include "platform/sha256.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"

namespace brisvane {
namespace {

std::string entry_text(const RelativePath& path) { return relative_path_text(path, '\\'); }

bool starts_with_pieces(const RelativePath& path, const RelativePath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Reads an entry to its end (the reader checks its CRC-32), hashing what it reads.
Result<std::string> read_through(const ZipArchive& archive, const ZipEntry& entry, std::vector<char>& buffer,
                                 ProgressMeter& progress) {
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  Sha256 sha;
  for (;;) {
    if (interrupt_requested()) return make_error("interrupted");
    ASSIGN_OR_RETURN(const std::size_t count, stream.read(buffer));
    if (count == 0) break;
    sha.update(std::string_view(buffer.data(), count));
    progress.add_bytes(count);
  }
  return to_hex(sha.finish());
}

}  // namespace

Result<ExtractionReport> check_delta_package(const PackageCandidate& candidate, ProgressMeter& progress) {
  const UpdateManifest& manifest = candidate.manifest;
  ASSIGN_OR_RETURN(const ZipArchive archive, ZipArchive::open(candidate.zip_path));
  RelativePath manifest_folder = candidate.manifest_entry;
  if (!manifest_folder.empty()) manifest_folder.pop_back();
  RelativePath prefix = manifest_folder;
  if (manifest.payload_root != ".") {
    for (std::string& piece : to_relative_path(manifest.payload_root)) prefix.push_back(std::move(piece));
  }

  std::unordered_map<std::string, std::size_t> inventory;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) inventory.emplace(path_key(manifest.files[i].path), i);
  std::unordered_set<std::string> not_carried;
  std::unordered_map<std::string, std::size_t> patch_keys;
  for (std::size_t i = 0; i < manifest.delta.size(); ++i) {
    not_carried.insert(path_key(manifest.delta[i].path));
    if (!manifest.delta[i].patch) continue;
    RelativePath patch_path = manifest_folder;
    for (std::string& piece : to_relative_path(*manifest.delta[i].patch)) patch_path.push_back(std::move(piece));
    patch_keys.emplace(path_key(relative_path_text(patch_path)), i);
  }

  std::uint64_t total = 0;
  for (const ManifestFile& file : manifest.files) {
    if (!not_carried.contains(path_key(file.path))) total += file.size;
  }
  progress.start("reading", total, manifest.files.size() - not_carried.size());

  ExtractionReport report;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::size_t> patches_seen;
  std::vector<char> buffer(1 << 20);
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    if (interrupt_requested()) return make_error("interrupted");
    ASSIGN_OR_RETURN(const ZipEntry entry, archive.entry(index));
    ++report.methods[method_name(entry.method)];
    const std::optional<RelativePath> path = zip_entry_path(entry.raw_name);
    if (!path) return make_error("unsafe ZIP path: " + entry.name);
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    if (*path == candidate.manifest_entry) continue;
    if (const auto patch = patch_keys.find(path_key(relative_path_text(*path))); patch != patch_keys.end()) {
      if (!patches_seen.insert(patch->second).second) return make_error("duplicate ZIP file: " + entry_text(*path));
      constexpr std::uint16_t ENCRYPTED = 0x0001;
      if (entry.method != ZIP_METHOD_STORED || (entry.flags & ENCRYPTED) != 0 ||
          entry.compressed_size != entry.uncompressed_size) {
        return make_error("a patch must be stored uncompressed: " + manifest.delta[patch->second].patch.value_or(""));
      }
      RETURN_IF_ERROR(read_through(archive, entry, buffer, progress));
      continue;
    }
    if (!starts_with_pieces(*path, prefix)) return make_error("unexpected file outside payload: " + entry_text(*path));
    const RelativePath rest(path->begin() + static_cast<std::ptrdiff_t>(prefix.size()), path->end());
    const auto listed = inventory.find(path_key(relative_path_text(rest)));
    if (listed == inventory.end()) {
      return make_error("unexpected file not listed in update-info.json: " + entry_text(*path));
    }
    if (not_carried.contains(listed->first)) {
      return make_error("a delta package carries a file it rebuilds: " + entry_text(*path));
    }
    if (!seen.insert(listed->first).second) return make_error("duplicate ZIP file: " + entry_text(*path));
    const ManifestFile& file = manifest.files[listed->second];
    if (entry.uncompressed_size != file.size) return make_error("size mismatch for " + file.path);
    ASSIGN_OR_RETURN(const std::string digest, read_through(archive, entry, buffer, progress));
    if (!same_digest(digest, file.sha256)) return make_error("payload SHA-256 mismatch: " + file.path);
    progress.add_file();
  }
  if (seen.size() + manifest.delta.size() < manifest.files.size() || patches_seen.size() < patch_keys.size()) {
    return make_error("the ZIP is missing one or more files from update-info.json");
  }
  report.payload_bytes = total;
  return report;
}

}  // namespace brisvane
