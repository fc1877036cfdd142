// Which application this is: the app root of a program.
#pragma once

#include <expected>
#include <filesystem>

#include "app_kit/api_boundary.h"

namespace brisvane {

// The app root of `program` (a full path): the nearest folder from the program's own upwards
// that holds app-product.json, which must pass read_app_marker. Fails with BRISVANE_NOT_FOUND
// "no folder from {folder} upwards holds app-product.json", or with the marker's error.
std::expected<std::filesystem::path, ApiError> app_root_of(const std::filesystem::path& program);

}  // namespace brisvane
