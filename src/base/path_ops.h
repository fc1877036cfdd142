// Sibling file names and removal of files and folder trees.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// `path` with `suffix` (UTF-8) appended to its full text, extension included, no separator:
// pkg.zip + ".sha256" is pkg.zip.sha256.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Removes a file, a link (itself, never its target) or a folder with everything in it,
// bottom-up, without following links inside; read-only files and folders are made writable
// on the way. Succeeds when the path cannot be examined
// (nothing is there); otherwise fails with the first system error of the removal.
Status remove_path(const std::filesystem::path& path);

}  // namespace brisvane
