// System error text on POSIX: strerror's message with the error number.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_error.h"

namespace brisvane {

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message(text);
  message.append(" (os error ");
  message.append(std::to_string(code));
  message.push_back(')');
  return message;
}

Error system_error(int code) { return Error{system_error_text(code)}; }

Error last_system_error() { return system_error(errno); }

}  // namespace brisvane
