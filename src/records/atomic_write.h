// Replacing a small file through a temporary sibling, so readers never see half a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// Writes `bytes` to "{target}.tmp-{pid}", deletes `target` (ignoring failure) and renames
// the temporary file over it. Fails with the system's error text of the write or the rename;
// a temporary file written but not renamed is left behind.
Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes);

}  // namespace brisvane
