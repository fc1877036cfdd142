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

std::span<const ErrorKindCode> error_kind_codes() {
  // The first code of each kind is the one tests inject for it.
  static constexpr ErrorKindCode codes[] = {
      {ENOENT, ErrorKind::NotFound},         {ENOTDIR, ErrorKind::NotFound},
      {EEXIST, ErrorKind::AlreadyExists},    {ENOTEMPTY, ErrorKind::AlreadyExists},
      {ETXTBSY, ErrorKind::SharingViolation}, {EBUSY, ErrorKind::SharingViolation},
      {EACCES, ErrorKind::AccessDenied},     {EPERM, ErrorKind::AccessDenied},
      {ENOSPC, ErrorKind::NoSpace},          {EDQUOT, ErrorKind::NoSpace},
  };
  return codes;
}

int generic_error_code() { return EIO; }

Error last_system_error() { return system_error(errno); }

}  // namespace brisvane
