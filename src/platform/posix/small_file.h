// Reading the small files of /proc on POSIX.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brisvane::posix {

// Up to `limit` bytes of a small file such as /proc/{pid}/stat; nothing when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace brisvane::posix
