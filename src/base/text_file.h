// Reading a whole file as UTF-8 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace brisvane {

// The file's content when it is valid UTF-8. Fails with the system's read error, or with
// "stream did not contain valid UTF-8" (kind Malformed).
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The same for a file that may hold at most `max_bytes` bytes (read_file_at_most): fails with
// "the file is larger than {max_bytes} bytes" for a longer one.
Result<std::string> read_utf8_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace brisvane
