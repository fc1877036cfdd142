// Making the files a run wrote survive a power cut before the step that relies on them.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace brisvane {

// Writes the files this run wrote or renamed under `folder`, and the names that now point at
// them, through to the disk, opening none of them again: a virus scanner or an indexer may
// read a new file with read sharing only from the moment it appears, and other files of the
// app root may be held by running programs. Where the system flushes a whole volume in one
// call (Linux) that is all. Elsewhere (Windows) each file was flushed through the handle that
// wrote it, before it was closed (see volume_flush_available), and the file system journals
// renames itself, so nothing is left to do. Fails with "cannot flush the volume of {folder}:
// {error}".
Status flush_written_files(const std::filesystem::path& folder);

}  // namespace brisvane
