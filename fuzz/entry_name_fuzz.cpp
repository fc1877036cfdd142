// Fuzz target: the ZIP entry-name rule and the relative-path rules on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/relative_path.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A safe entry name yields only ordinary, valid UTF-8 pieces that cannot climb out of the
  // extraction folder or name a drive or stream.
  if (const auto path = zip_entry_path(bytes)) {
    require(!path->empty());
    for (const std::string& piece : *path) {
      require(!piece.empty() && piece != "." && piece != "..");
      require(piece.find_first_of(std::string_view(":/\\\0", 4)) == std::string::npos);
      require(is_valid_utf8(piece));
    }
    // Re-reading the joined text of a safe path must give the same path.
    const auto again = zip_entry_path(relative_path_text(*path));
    require(again && *again == *path);
  }

  // A text that passes the check normalises to at least one piece and never to "..".
  for (const bool allow_dot : {false, true}) {
    const auto checked = check_relative_path(bytes, allow_dot);
    if (checked.has_value()) {
      const RelativePath pieces = to_relative_path(bytes);
      if (!(allow_dot && trim_unicode_white_space(bytes) == ".")) require(!pieces.empty());
      for (const std::string& piece : pieces) require(piece != "..");
    } else {
      require(checked.error().message == "unsafe relative path: " + std::string(bytes));
    }
  }

  // Keys are valid UTF-8, lower-casing them changes nothing, and the key of a key is itself.
  const std::string key = path_key(bytes);
  require(is_valid_utf8(key));
  require(to_unicode_lower(key) == key);
  require(path_key(key) == key || key.find(':') != std::string::npos);

  const std::string repaired = to_valid_utf8(bytes);
  require(is_valid_utf8(repaired));
  require(is_valid_utf8(bytes) == (repaired == bytes));
  return 0;
}
