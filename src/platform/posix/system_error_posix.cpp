// System error messages on POSIX: strerror's message and the kinds of errno values.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_error.h"

namespace brisvane {

std::string system_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return std::string(strerror_r(code, buffer, sizeof buffer));
}

ErrorKind error_kind_of(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::AlreadyExists;
    case EBUSY:
    case ETXTBSY:
      return ErrorKind::SharingViolation;
    case EACCES:
    case EPERM:
      return ErrorKind::AccessDenied;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::NoSpace;
    default:
      return ErrorKind::Other;
  }
}

int error_code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return ENOENT;
    case ErrorKind::AlreadyExists:
      return EEXIST;
    case ErrorKind::SharingViolation:
      return ETXTBSY;
    case ErrorKind::AccessDenied:
      return EACCES;
    case ErrorKind::NoSpace:
      return ENOSPC;
    case ErrorKind::Other:
    case ErrorKind::Malformed:  // a content fault, not a system one: the generic I/O error
      break;
  }
  return EIO;
}

Error last_system_error() { return system_error(errno); }

}  // namespace brisvane
