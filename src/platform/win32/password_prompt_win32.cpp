// Reading a password from the console on Windows: ReadConsoleW with echo off.
#include <windows.h>

#include <string>

#include "platform/password_prompt.h"
#include "platform/system_error.h"
#include "platform/win32/wide_text.h"

namespace brisvane {
namespace {

// The prompt goes to the console as UTF-16 when standard error is one, else as UTF-8 bytes.
void write_text(std::string_view text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(handle, &mode) != 0) {
    const std::wstring wide = win32::to_wide(text);
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

// Reads up to the line feed one UTF-16 unit at a time, keeping at most one unit more than a
// password may have. Ctrl+C ends ReadConsoleW with nothing read.
Result<std::wstring> read_line(HANDLE input) {
  std::wstring line;
  for (;;) {
    wchar_t unit = 0;
    DWORD got = 0;
    if (ReadConsoleW(input, &unit, 1, &got, nullptr) == 0) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) return make_error("interrupted");
      return std::unexpected(last_system_error());
    }
    if (got == 0) return make_error("interrupted");
    if (unit == L'\n') break;
    if (unit == L'\r' || line.size() > MAX_PASSWORD_BYTES) continue;
    line.push_back(unit);
  }
  return line;
}

}  // namespace

Result<std::string> read_password(std::string_view prompt) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD shown = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &shown) == 0) {
    return std::unexpected(Error{"standard input is not a terminal", ErrorKind::NotFound});
  }
  write_text(prompt);
  const DWORD hidden = (shown & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (SetConsoleMode(input, hidden) == 0) return std::unexpected(last_system_error());
  Result<std::wstring> line = read_line(input);
  SetConsoleMode(input, shown);
  // The line end typed was not shown either: end the prompt's line for the next output.
  write_text("\n");
  if (!line) return std::unexpected(line.error());
  std::string password = win32::from_wide(*line);
  if (password.size() > MAX_PASSWORD_BYTES) {
    return make_error("the password is longer than " + std::to_string(MAX_PASSWORD_BYTES) + " bytes");
  }
  return password;
}

}  // namespace brisvane
