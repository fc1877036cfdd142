// Paths <-> UTF-8 on Windows, where paths are UTF-16 and may hold unpaired surrogates.
#include "platform/path_text.h"

#include "platform/win32/wide_text.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {

namespace win32 {

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  // Invalid sequences are repaired here by the shared rule, so the converter only ever sees
  // valid UTF-8 and how many U+FFFD it would write for a broken sequence, which it does not
  // document, never decides the path.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string from_wide(std::wstring_view text) {
  static_assert(sizeof(wchar_t) == 2, "Windows wide strings are UTF-16");
  // Windows on x86-64 and ARM64 stores UTF-16 units little-endian.
  return utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)));
}

}  // namespace win32

std::string path_to_text(const std::filesystem::path& path) { return win32::from_wide(path.native()); }

std::string path_to_environment_value(const std::filesystem::path& path) { return path_to_text(path); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(win32::to_wide(text)); }

}  // namespace brisvane
