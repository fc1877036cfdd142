// Conversion between paths and UTF-8 text; the display form replaces what cannot be represented.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane {

// The path as UTF-8 text, unrepresentable parts (invalid bytes, lone surrogates) as U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The path as the value of an environment variable that a child process opens as it stands:
// the path's exact bytes on POSIX (which need not be UTF-8); UTF-8 on Windows, where the child
// receives the UTF-16 path again.
std::string path_to_environment_value(const std::filesystem::path& path);

// A path from UTF-8 text: on Windows each maximal invalid UTF-8 subpart becomes one U+FFFD
// (to_valid_utf8); on POSIX the bytes are kept.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace brisvane
