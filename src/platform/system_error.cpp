// System error text, the same on every system: the OS message and the error's number.
#include "platform/system_error.h"

namespace brisvane {

std::string system_error_text(int code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

Error system_error(int code) { return Error{system_error_text(code), error_kind_of(code)}; }

ErrorKind error_kind_of(int code) {
  for (const ErrorKindCode& entry : error_kind_codes()) {
    if (entry.code == code) return entry.kind;
  }
  return ErrorKind::Other;
}

int error_code_of(ErrorKind kind) {
  for (const ErrorKindCode& entry : error_kind_codes()) {
    if (entry.kind == kind) return entry.code;
  }
  return generic_error_code();
}

}  // namespace brisvane
