// Replacing a small file through a temporary sibling, so readers never see half a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// Writes `bytes` to "{target}.tmp-{pid}" and renames it over `target` in one step, so a
// reader, or a crash at any moment, finds the old content or the new and never no file.
// Fails with the system's error text of the write or the rename; the temporary file is then
// removed.
Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes);

// The same, and durable: the temporary file is written through to the disk before the rename
// and the folder's entries after it, so a power cut also leaves the old content or the new,
// complete. Fails as well with the error of a flush.
Status replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

}  // namespace brisvane
