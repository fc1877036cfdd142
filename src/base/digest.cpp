// File SHA-256 through one reusable buffer, and digest text checks.
#include "base/digest.h"

#include <memory>

#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/sha256.h"
#include "text/unicode.h"

namespace brisvane {

Result<std::string> file_sha256(File& file) {
  // One buffer per thread for every file it hashes, not zero-filled: every byte hashed has just
  // been read into it.
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(DIGEST_BUFFER_SIZE);
  Sha256 digest;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t count,
                     file.read(std::span<char>(buffer.get(), DIGEST_BUFFER_SIZE)));
    if (count == 0) break;
    digest.update(std::string_view(buffer.get(), count));
    heartbeat();
  }
  const auto bytes = digest.finish();
  return to_hex(bytes);
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  return file_sha256(file);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  return text;
}

bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const char lower = ascii_lower(c);
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return false;
  }
  return true;
}

bool same_digest(std::string_view a, std::string_view b) { return equals_ignoring_ascii_case(a, b); }

}  // namespace brisvane
