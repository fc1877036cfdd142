// Paths as text on POSIX: paths are bytes; the display form repairs invalid UTF-8.
#include "platform/path_text.h"

#include "text/utf8.h"

namespace brisvane {

std::string path_to_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

std::string path_to_environment_value(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace brisvane
