// A package whose manifest has been read: the manifest, the ZIP and where the manifest lies.
#pragma once

#include <filesystem>

#include "base/relative_path.h"
#include "records/json_records.h"

namespace brisvane {

struct PackageCandidate {
  UpdateManifest manifest;
  std::filesystem::path zip_path;
  // Where update-info.json lies inside the ZIP; its folder is the manifest folder.
  RelativePath manifest_entry;
};

}  // namespace brisvane
