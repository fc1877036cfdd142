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

ErrorKind error_kind_of(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::AlreadyExists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return ErrorKind::SharingViolation;
    case ERROR_ACCESS_DENIED:
      return ErrorKind::AccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::NoSpace;
    default:
      return ErrorKind::Other;
  }
}

int error_code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case ErrorKind::AlreadyExists:
      return ERROR_FILE_EXISTS;
    case ErrorKind::SharingViolation:
      return ERROR_SHARING_VIOLATION;
    case ErrorKind::AccessDenied:
      return ERROR_ACCESS_DENIED;
    case ErrorKind::NoSpace:
      return ERROR_DISK_FULL;
    case ErrorKind::Other:
    case ErrorKind::Malformed:  // a content fault, not a system one: the generic I/O error
      break;
  }
  return ERROR_GEN_FAILURE;
}

Error last_system_error() { return system_error(static_cast<int>(GetLastError())); }

}  // namespace brisvane
