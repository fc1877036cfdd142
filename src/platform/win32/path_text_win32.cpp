// Paths <-> UTF-8 on Windows, where paths are UTF-16 and may hold unpaired surrogates.
#include "platform/path_text.h"

#include "platform/win32/wide_text.h"

namespace brisvane {

namespace win32 {

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  // Without MB_ERR_INVALID_CHARS each invalid sequence is replaced by U+FFFD.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  // Unpaired surrogates are replaced here rather than left to the converter, whose handling
  // has differed between system versions.
  std::wstring clean(text);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    wchar_t c = clean[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 && clean[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      clean[i] = 0xFFFD;
    }
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

}  // namespace win32

std::string path_to_text(const std::filesystem::path& path) { return win32::from_wide(path.native()); }

std::string path_to_environment_value(const std::filesystem::path& path) { return path_to_text(path); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(win32::to_wide(text)); }

}  // namespace brisvane
