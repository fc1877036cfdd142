// Whether the installed app is the build a delta package applies to, file by file.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// Checks every file that the delta package `manifest` takes from the installed app (unchanged
// or patched) in `app_root`: it must be there as a regular file whose SHA-256 is the entry's
// base digest. Reads the app root only, while the app may still run. Fails (kind WrongBase)
// with "the installed file {path} is not this delta package's base: a full package is needed"
// or "the installed file {path} cannot be read: {error}; a full package is needed". Succeeds at
// once for a full package.
Status check_delta_base(const UpdateManifest& manifest, const std::filesystem::path& app_root);

}  // namespace brisvane
