// A package whose manifest has been read: the manifest, the ZIP, where the manifest lies, the
// open file it was read from and, once it is held, the check of its signature.
#pragma once

#include <filesystem>
#include <memory>

#include "base/relative_path.h"
#include "platform/file_system.h"
#include "records/json_records.h"

namespace brisvane {

class PendingPackageProof;

struct PackageCandidate {
  UpdateManifest manifest;
  // Where the package lies; names it in messages and records, and is what quarantine and
  // deletion act on. Its bytes are read through `bytes` alone.
  std::filesystem::path zip_path;
  // Where update-info.json lies inside the ZIP; its folder is the manifest folder.
  RelativePath manifest_entry;
  // The open file the manifest was read from. Every later read of the package (a packaged
  // agent, the extraction) reads this file, so that they see the bytes that were checked.
  // Empty for a candidate put together by hand: then the package is opened by its path.
  std::shared_ptr<File> bytes;
  // The signature check that hold_package left running over the held bytes, and then its
  // verdict (await_package_proof). Shared by the candidate's copies: the last one to go stops
  // the check and joins its thread.
  std::shared_ptr<PendingPackageProof> pending_proof{};
};

}  // namespace brisvane
