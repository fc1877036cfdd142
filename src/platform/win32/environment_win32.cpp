// Process environment, identity and the temporary folder on Windows.
#include "platform/environment.h"

#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"

namespace brisvane {

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wide_name = win32::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // A set but empty variable also returns 0, so only the error code tells "not set".
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return win32::from_wide(value);
    }
    value.assign(length, L'\0');  // too small: length is the size needed, NUL included
  }
}

std::filesystem::path temp_directory() {
  // GetTempPath2W (Windows 11, later Windows 10 updates) gives SYSTEM processes their own
  // folder; older systems and Wine only have GetTempPathW.
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  GetTempPathFunction get_temp_path = GetTempPathW;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC newer = GetProcAddress(kernel, "GetTempPath2W")) {
      get_temp_path = reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void*>(newer));
    }
  }
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length > buffer.size()) {
    buffer.assign(length, L'\0');
    length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  buffer.resize(length <= buffer.size() ? length : 0);
  return std::filesystem::path(buffer);
}

std::string user_folder_name(std::string_view name) { return std::string(name); }

std::uint32_t current_pid() { return GetCurrentProcessId(); }

std::filesystem::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A full buffer means the name was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      // A program started by its extended-length name has that name.
      return win32::shown_path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace brisvane
