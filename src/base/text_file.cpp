// Reading a whole file as UTF-8 text.
#include "base/text_file.h"

#include "platform/file_system.h"
#include "text/utf8.h"

namespace brisvane {
namespace {

// Both readers load the content first and validate it as a whole, so one bad byte anywhere refuses
// the file, while read errors pass through with their own kind.
std::unexpected<Error> not_utf8() {
  return std::unexpected(Error{"stream did not contain valid UTF-8", ErrorKind::Malformed});
}

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string content, read_file(path));
  if (!is_valid_utf8(content)) return not_utf8();
  return content;
}

Result<std::string> read_utf8_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // The size limit acts before validation, so an overlong file reports its size even when its text
  // is invalid too.
  ASSIGN_OR_RETURN(std::string content, read_file_at_most(path, max_bytes));
  if (!is_valid_utf8(content)) return not_utf8();
  return content;
}

}  // namespace brisvane
