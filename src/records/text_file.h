// Reading a whole file as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace brisvane {

// The file's content when it is valid UTF-8. Fails with the system's read error, or with
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace brisvane
