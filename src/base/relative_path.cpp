// Safety check, normalisation, path keys and the ZIP entry-name rule for relative paths.
#include "base/relative_path.h"

#include "platform/path_text.h"
#include "platform/text_codec.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {

namespace {

// Pieces between slashes and backslashes, empty ones and "." dropped.
RelativePath split_pieces(std::string_view text) {
  RelativePath pieces;
  std::size_t begin = 0;
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos < text.size() && text[pos] != '/' && text[pos] != '\\') continue;
    const std::string_view piece = text.substr(begin, pos - begin);
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    begin = pos + 1;
  }
  return pieces;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Windows drops a trailing "." or " " from every piece of a path, so "updata." would open
// "updata" and "..." would open the folder itself: such a piece never names what it says.
bool has_vanishing_end(std::string_view piece) {
  return !piece.empty() && (piece.back() == '.' || piece.back() == ' ');
}

std::string decode_entry_name(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16le_to_utf8(bytes.substr(2));
  if (bytes.starts_with("\xFE\xFF")) return utf16be_to_utf8(bytes.substr(2));
  return decode_gb18030(bytes);
}

}  // namespace

Status check_relative_path(std::string_view text, bool allow_dot) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const auto unsafe = [&] { return make_error("unsafe relative path: " + std::string(text)); };
  if (trimmed.empty()) return unsafe();
  if (allow_dot && trimmed == ".") return {};
  if (trimmed.find(':') != std::string_view::npos) return unsafe();
  if (trimmed.find('\0') != std::string_view::npos) return unsafe();
  if (trimmed.front() == '/' || trimmed.front() == '\\') return unsafe();
  // Without ":" and a leading separator no piece can be a drive, network prefix or root,
  // so ".." is the only piece left to refuse.
  const RelativePath pieces = split_pieces(trimmed);
  for (const std::string& piece : pieces) {
    if (piece == "..") return unsafe();
  }
  if (pieces.empty()) return unsafe();
  // Callers build paths from the text as written, not the trimmed one, so a space at its
  // very end ("updata ") counts too.
  for (const std::string& piece : split_pieces(text)) {
    if (has_vanishing_end(piece)) return unsafe();
  }
  return {};
}

RelativePath to_relative_path(std::string_view text) { return split_pieces(text); }

std::string path_key(std::string_view text) {
  RelativePath pieces = split_pieces(text);
  // A drive prefix can only lead the path ("C:" or "C:name"); the name after it stays.
  if (!pieces.empty() && pieces.front().size() >= 2 && is_ascii_letter(pieces.front()[0]) &&
      pieces.front()[1] == ':') {
    pieces.front().erase(0, 2);
  }
  std::string key;
  for (const std::string& piece : pieces) {
    if (piece.empty() || piece == "." || piece == "..") continue;
    if (!key.empty()) key.push_back('/');
    key += to_unicode_lower(to_valid_utf8(piece));
  }
  return key;
}

std::optional<RelativePath> zip_entry_path(std::string_view raw_name_bytes) {
  const RelativePath pieces = split_pieces(decode_entry_name(raw_name_bytes));
  if (pieces.empty()) return std::nullopt;
  for (const std::string& piece : pieces) {
    if (piece == ".." || piece.find(':') != std::string::npos ||
        piece.find('\0') != std::string::npos || has_vanishing_end(piece)) {
      return std::nullopt;
    }
  }
  return pieces;
}

std::string relative_path_text(const RelativePath& path, char separator) {
  std::string text;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text.push_back(separator);
    text += path[i];
  }
  return text;
}

std::filesystem::path join_relative(const std::filesystem::path& base, const RelativePath& path) {
  std::filesystem::path joined = base;
  for (const std::string& piece : path) joined /= path_from_text(piece);
  return joined;
}

}  // namespace brisvane
