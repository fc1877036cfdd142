// System error text: the OS message for an error code followed by " (os error N)".
#pragma once

#include <string>

#include "common/result.h"

namespace brisvane {

// The OS message for `code` (strerror / FormatMessageW with trailing CR/LF trimmed),
// followed by " (os error {code})".
std::string system_error_text(int code);

// Error carrying system_error_text of `code`.
Error system_error(int code);

// Error for the calling thread's last OS error (errno / GetLastError).
Error last_system_error();

}  // namespace brisvane
