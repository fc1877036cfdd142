// Where each entry of a package belongs: its manifest, a folder, a delta package's patch, or a
// file of the inventory under the payload folder.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/relative_path.h"
#include "common/result.h"
#include "intake/package_candidate.h"
#include "zip/zip_entry.h"

namespace brisvane {

struct EntryPlace {
  enum class Kind { Skipped, Patch, Payload };
  Kind kind = Kind::Skipped;  // Skipped: the manifest itself, or a folder entry
  std::size_t index = 0;      // Patch: its position in "delta"; Payload: its position in "files"
};

// The rules of what a package (validated manifest) may hold, applied one entry at a time, in
// the archive's order. One object per pass over a package.
class PackageLayout {
 public:
  explicit PackageLayout(const PackageCandidate& candidate);

  // The folder of the payload inside the ZIP: the manifest's folder, then payloadRoot.
  const RelativePath& payload_prefix() const { return prefix_; }
  // How many inventory files the package carries whole (the others a delta rebuilds).
  std::size_t carried_count() const { return files_.size() - not_carried_.size(); }

  // Places the next entry. Fails with "unsafe ZIP path: {name}", "duplicate ZIP file: {path}",
  // "a patch must be stored uncompressed: {patch}", "unexpected file outside payload: {path}",
  // "unexpected file not listed in update-info.json: {path}", "a delta package carries a file it
  // rebuilds: {path}" or "size mismatch for {file}". {name} is the entry's decoded name, {path}
  // its relative path with pieces joined by "\", {file} and {patch} as the manifest writes them.
  Result<EntryPlace> place(const ZipEntry& entry);

  // Once every entry was placed: fails with "the ZIP is missing one or more files from
  // update-info.json" when a carried file or a patch was not among them.
  Status check_complete() const;

 private:
  const PackageCandidate& candidate_;
  RelativePath prefix_;
  std::unordered_map<std::string, std::size_t> files_;    // path key -> inventory position
  std::unordered_map<std::string, std::size_t> patches_;  // patch entry's key -> delta position
  std::unordered_set<std::string> not_carried_;           // path keys of the rebuilt files
  std::unordered_set<std::string> seen_files_;
  std::unordered_set<std::size_t> seen_patches_;
};

}  // namespace brisvane
