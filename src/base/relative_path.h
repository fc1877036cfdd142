// Relative path texts of records and ZIP entry names: the safety check, normalisation and path keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brisvane {

// The ordinary pieces of a relative path, in order, as UTF-8 text.
using RelativePath = std::vector<std::string>;

// Succeeds when `text` (trimmed of Unicode white space) names something strictly inside a
// folder: not empty, no ":", no leading separator, no "..", at least one ordinary piece; the
// lone text "." passes only when `allow_dot`. A NUL character is refused too, because the
// system would cut the name there, and so is a piece of the text as written that ends in "."
// or " ", because Windows would drop that end and name another file. Fails with
// "unsafe relative path: {text}", text as written.
Status check_relative_path(std::string_view text, bool allow_dot);

// Splits at slashes and backslashes, dropping empty and "." pieces; nothing is trimmed or
// checked (a ".." piece stays). The result may be empty.
RelativePath to_relative_path(std::string_view text);

// The comparison key of a relative path text: its ordinary pieces (no "..", no drive prefix),
// made valid UTF-8, fully lower-cased and joined by "/". Equal keys name the same file.
std::string path_key(std::string_view text);

// The relative path named by a ZIP entry's raw name bytes, decoded as UTF-8, by byte-order
// mark (UTF-8, UTF-16LE, UTF-16BE) or else as GBK / GB 18030. Nothing when the name is
// unsafe: a ".." piece, a ":" or NUL anywhere, a piece ending in "." or " ", or no ordinary
// piece at all.
std::optional<RelativePath> zip_entry_path(std::string_view raw_name_bytes);

// The pieces joined with `separator` (for messages and keys of already-normalised paths).
std::string relative_path_text(const RelativePath& path, char separator = '/');

// `base` with each piece appended as one path component.
std::filesystem::path join_relative(const std::filesystem::path& base, const RelativePath& path);

}  // namespace brisvane
