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

// The same for a target that several threads of this process may write at once: each call
// writes its own temporary file, "{target}.tmp-{pid}-{n}" with n counting this process's calls,
// so no write truncates or renames another's, and the renames take turns (two at once over one
// file fail on Windows). The target always holds one whole write, the last one renamed. Fails
// as replace_file_contents does.
Status replace_file_contents_concurrently(const std::filesystem::path& target, std::string_view bytes);

// The same as replace_file_contents, and durable: the temporary file is written through to the disk before the rename
// and the folder's entries after it, so a power cut also leaves the old content or the new,
// complete. Fails as well with the error of a flush.
Status replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

}  // namespace brisvane
