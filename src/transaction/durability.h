// Making a folder tree's files survive a power cut before the step that relies on them.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"

namespace brisvane {

// Writes `files` (which this run wrote itself) and the folders that hold them through to the
// disk, opening no other file: other files of the volume may be held by running programs that
// refuse a second writer. With one volume flush (Linux) the list is not needed. Returns the
// first error as "cannot flush {path}: {error}".
Status flush_written_files(const std::filesystem::path& volume, const std::vector<std::filesystem::path>& files);

}  // namespace brisvane
