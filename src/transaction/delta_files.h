// Rebuilding the files a delta package does not carry whole, from the installed app.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"
#include "transaction/extraction_hooks.h"
#include "zip/zip_entry.h"

namespace brisvane {

// Writes each file of `manifest.delta` below `payload` (as the manifest spells its path):
// an unchanged file copied from the installed app in `installed_root` (with `stage_unchanged`;
// otherwise it is passed over), a patched one rebuilt
// from the installed file and its patch (with the installed file's permission bits), whose entry is `patches[i]` for `manifest.delta[i]`
// (stored uncompressed in `package`, read from its open file when it has one). The installed file and the patch are read
// through file-backed views and the new file written through one, so memory does not grow with
// the files' sizes. Nothing here proves the result: the caller proves every file of the
// inventory afterwards. Fails with the system's error, "interrupted", "a patch must be stored
// uncompressed: {patch}", or "cannot rebuild {path}: {patch error}".
Status rebuild_delta_files(const UpdateManifest& manifest, const PackageCandidate& package,
                           const std::vector<ZipEntry>& patches, const std::filesystem::path& installed_root,
                           const std::filesystem::path& payload, const ExtractionHooks& hooks,
                           bool stage_unchanged = true);

}  // namespace brisvane
