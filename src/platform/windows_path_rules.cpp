// Pure rules about paths as the Windows file system reports them.
#include "platform/windows_path_rules.h"

#include <algorithm>
#include <array>
#include <vector>

namespace brisvane {

namespace {

constexpr std::wstring_view VERBATIM_PREFIX = L"\\\\?\\";
constexpr std::wstring_view VERBATIM_UNC_PREFIX = L"\\\\?\\UNC\\";

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool is_ascii_letter(wchar_t c) { return ascii_upper(c) >= L'A' && ascii_upper(c) <= L'Z'; }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the first piece of `text` ends: at its first separator, or at its end.
std::size_t first_separator(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && !is_separator(text[i])) ++i;
  return i;
}

bool equals_ascii_nocase(std::wstring_view text, std::wstring_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Win32 maps these names, with any extension, to devices unless the path is verbatim.
bool is_dos_device_name(std::wstring_view piece) {
  std::wstring_view stem = piece.substr(0, piece.find(L'.'));
  while (!stem.empty() && (stem.back() == L' ')) stem.remove_suffix(1);
  static constexpr std::array<std::wstring_view, 4> plain = {L"CON", L"PRN", L"AUX", L"NUL"};
  for (std::wstring_view name : plain) {
    if (equals_ascii_nocase(stem, name)) return true;
  }
  if (stem.size() == 4 && stem[3] >= L'1' && stem[3] <= L'9') {
    return equals_ascii_nocase(stem.substr(0, 3), L"COM") || equals_ascii_nocase(stem.substr(0, 3), L"LPT");
  }
  return false;
}

// Whether Win32 path parsing would leave every piece of `rest` (separated by backslashes) as
// it is: it drops trailing dots and spaces, resolves "." and "..", and maps device names.
bool pieces_survive_parsing(std::wstring_view rest) {
  while (!rest.empty()) {
    std::size_t end = rest.find(L'\\');
    std::wstring_view piece = rest.substr(0, end);
    if (!piece.empty()) {
      if (piece == L"." || piece == L"..") return false;
      if (piece.back() == L'.' || piece.back() == L' ') return false;
      if (piece.find(L'/') != std::wstring_view::npos) return false;
      if (is_dos_device_name(piece)) return false;
    }
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

bool is_link_reparse_point(std::uint32_t attributes, std::uint32_t reparse_tag) {
  return (attributes & REPARSE_POINT_ATTRIBUTE) != 0 && (reparse_tag & NAME_SURROGATE_TAG_BIT) != 0;
}

std::wstring strip_verbatim_prefix(std::wstring_view final_path) {
  std::wstring plain;
  std::wstring_view pieces;
  if (final_path.size() > VERBATIM_UNC_PREFIX.size() &&
      equals_ascii_nocase(final_path.substr(0, VERBATIM_UNC_PREFIX.size()), VERBATIM_UNC_PREFIX)) {
    std::wstring_view rest = final_path.substr(VERBATIM_UNC_PREFIX.size());
    plain = L"\\\\";
    plain += rest;
    pieces = rest;
  } else if (final_path.size() >= VERBATIM_PREFIX.size() + 3 &&
             final_path.substr(0, VERBATIM_PREFIX.size()) == VERBATIM_PREFIX && is_ascii_letter(final_path[4]) &&
             final_path[5] == L':' && final_path[6] == L'\\') {
    plain = final_path.substr(VERBATIM_PREFIX.size());
    pieces = final_path.substr(VERBATIM_PREFIX.size() + 3);
  } else {
    return std::wstring(final_path);
  }
  if (!pieces_survive_parsing(pieces)) return std::wstring(final_path);
  return plain;
}

std::wstring extended_length_form(std::wstring_view path) {
  // "\\?\" and "\\.\" (also spelled with "/", which the system reads as device paths too) and
  // the NT namespace's "\??\" already say exactly what they mean.
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      is_separator(path[3])) {
    return std::wstring(path);
  }
  if (path.starts_with(L"\\??\\")) return std::wstring(path);

  std::wstring form;
  std::wstring_view rest;
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' && is_separator(path[2])) {
    form = VERBATIM_PREFIX;
    form += path.substr(0, 2);
    rest = path.substr(3);
  } else if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    // "\\server\share": both names are the root, which ".." never leaves.
    std::wstring_view names = path.substr(2);
    const std::wstring_view server = names.substr(0, first_separator(names));
    names.remove_prefix(server.size());
    while (!names.empty() && is_separator(names.front())) names.remove_prefix(1);
    const std::wstring_view share = names.substr(0, first_separator(names));
    if (share.empty()) return std::wstring(path);
    form = VERBATIM_UNC_PREFIX;
    form += server;
    form += L'\\';
    form += share;
    rest = names.substr(share.size());
  } else {
    return std::wstring(path);
  }

  std::vector<std::wstring_view> pieces;
  while (!rest.empty()) {
    const std::wstring_view piece = rest.substr(0, first_separator(rest));
    rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
    if (piece.empty() || piece == L".") continue;
    if (piece == L"..") {
      if (!pieces.empty()) pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  for (std::wstring_view piece : pieces) {
    form += L'\\';
    form += piece;
  }
  // A drive's root keeps its separator: "\\?\C:" is the volume itself, not its root folder.
  const bool drive = form.size() == VERBATIM_PREFIX.size() + 2;
  if (drive || is_separator(path.back())) form += L'\\';
  return form;
}

std::size_t working_folder_length(std::wstring_view folder) {
  if (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
  return folder.size();
}

}  // namespace brisvane
