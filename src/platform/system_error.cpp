// System error text, the same on every system: the OS message and the error's number.
#include "platform/system_error.h"

namespace brisvane {

std::string system_error_text(int code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

Error system_error(int code) { return Error{system_error_text(code), error_kind_of(code)}; }

}  // namespace brisvane
