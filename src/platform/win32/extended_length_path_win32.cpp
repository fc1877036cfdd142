// Paths in the form the Win32 calls of this layer take, and back.
#include "platform/win32/extended_length_path.h"

#include <windows.h>

#include "platform/windows_path_rules.h"

namespace brisvane::win32 {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." and "\\server\...": absolute, whatever the current folder or drive.
bool is_fully_qualified(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) return true;
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

}  // namespace

std::wstring full_path_name(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.empty()) return native;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(native.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return native;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, L'\0');  // too small: length is the size needed, NUL included
  }
}

std::wstring extended_length_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return extended_length_form(is_fully_qualified(native) ? native : full_path_name(path));
}

std::filesystem::path shown_path(std::wstring_view returned) {
  return std::filesystem::path(strip_verbatim_prefix(returned));
}

}  // namespace brisvane::win32
