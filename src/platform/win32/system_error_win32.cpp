// System error messages from FormatMessageW, and the kinds of Windows error codes.
#include "platform/system_error.h"

#include "platform/win32/wide_text.h"

namespace brisvane {

std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (length != 0 && buffer != nullptr) message.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in CR LF, which must not reach one-line log entries.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
  return message.empty() ? std::string("Unknown error") : win32::from_wide(message);
}

std::span<const ErrorKindCode> error_kind_codes() {
  // The first code of each kind is the one tests inject for it.
  static constexpr ErrorKindCode codes[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
      {ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
      {ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},
      {ERROR_SHARING_VIOLATION, ErrorKind::SharingViolation},
      {ERROR_LOCK_VIOLATION, ErrorKind::SharingViolation},
      {ERROR_USER_MAPPED_FILE, ErrorKind::SharingViolation},
      {ERROR_ACCESS_DENIED, ErrorKind::AccessDenied},
      {ERROR_DISK_FULL, ErrorKind::NoSpace},
      {ERROR_HANDLE_DISK_FULL, ErrorKind::NoSpace},
  };
  return codes;
}

int generic_error_code() { return ERROR_GEN_FAILURE; }

Error last_system_error() { return system_error(static_cast<int>(GetLastError())); }

}  // namespace brisvane
