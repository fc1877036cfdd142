// Reading a whole file as UTF-8 text.
#include "records/text_file.h"

#include "platform/file_system.h"
#include "records/unicode.h"

namespace brisvane {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string content, read_file(path));
  // Checked once over the whole content, so a file with a single malformed sequence is refused
  // entirely.
  if (!is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");
  return content;
}

Result<std::string> read_utf8_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string content;
  char buffer[65536];
  while (true) {
    ASSIGN_OR_RETURN(const std::size_t got, file.read(buffer));
    if (got == 0) break;
    // The content never grows past the limit, so this subtraction cannot wrap. With a limit of
    // 100000 and 65536 bytes held, 34464 more are accepted and 34465 fail.
    if (got > max_bytes - content.size()) {
      return make_error("the file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buffer, got);
  }
  // Checked only at the end because a multi-byte character may be split between two reads.
  if (!is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");
  return content;
}

}  // namespace brisvane
