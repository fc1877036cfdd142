// The app marker app-product.json: what is installed in an app root, and its executables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

inline constexpr std::string_view APP_MARKER_FILE_NAME = "app-product.json";
// The largest marker read: a marker names a few short fields, and a larger file is refused
// rather than held in memory.
inline constexpr std::uint64_t APP_MARKER_MAX_BYTES = 1024 * 1024;

// Reads and checks the marker of `app_root`: readable UTF-8, well-formed, format 1, safe
// executable names naming existing files, and an architecture this agent serves. Fails with
// the message of the first check that does not hold ("cannot read {path}: the file is larger
// than 1048576 bytes" for a marker over APP_MARKER_MAX_BYTES): a read error keeps the system's
// kind (NotFound for a missing marker), every check of the content is of kind Malformed.
// Changes nothing.
Result<ProductMarker> read_app_marker(const std::filesystem::path& app_root);

// Whether the marker a package installed names that package: the same product, channel and
// version. Fails with "the installed app-product.json does not match the update package".
Status check_installed_marker(const ProductMarker& installed, const UpdateManifest& manifest);

}  // namespace brisvane
