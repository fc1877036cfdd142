// Reading a whole file as UTF-8 text.
#include "base/text_file.h"

#include "platform/file_system.h"
#include "text/utf8.h"

namespace brisvane {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string content, read_file(path));
  if (!is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");
  return content;
}

Result<std::string> read_utf8_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ASSIGN_OR_RETURN(std::string content, read_file_at_most(path, max_bytes));
  if (!is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");
  return content;
}

}  // namespace brisvane
