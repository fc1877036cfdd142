// Pure rules about paths as the Windows file system reports them.
#include "platform/windows_path_rules.h"

#include <array>

namespace brisvane {

namespace {

constexpr std::size_t MAX_PATH_LENGTH = 260;  // counting the terminating NUL

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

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
  constexpr std::wstring_view verbatim = L"\\\\?\\";
  constexpr std::wstring_view verbatim_unc = L"\\\\?\\UNC\\";
  std::wstring plain;
  std::wstring_view pieces;
  if (final_path.size() > verbatim_unc.size() && equals_ascii_nocase(final_path.substr(0, verbatim_unc.size()), verbatim_unc)) {
    std::wstring_view rest = final_path.substr(verbatim_unc.size());
    plain = L"\\\\";
    plain += rest;
    pieces = rest;
  } else if (final_path.size() >= verbatim.size() + 3 && final_path.substr(0, verbatim.size()) == verbatim &&
             ascii_upper(final_path[4]) >= L'A' && ascii_upper(final_path[4]) <= L'Z' && final_path[5] == L':' &&
             final_path[6] == L'\\') {
    plain = final_path.substr(verbatim.size());
    pieces = final_path.substr(verbatim.size() + 3);
  } else {
    return std::wstring(final_path);
  }
  if (plain.size() >= MAX_PATH_LENGTH || !pieces_survive_parsing(pieces)) return std::wstring(final_path);
  return plain;
}

}  // namespace brisvane
