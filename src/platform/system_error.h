// System error text: the OS message for an error code followed by " (os error N)".
#pragma once

#include <span>
#include <string>

#include "common/result.h"

namespace brisvane {

// The OS message for `code` alone (strerror / FormatMessageW with trailing CR/LF trimmed).
std::string system_message(int code);

// system_message of `code` followed by " (os error {code})".
std::string system_error_text(int code);

// Error carrying system_error_text of `code`, with the kind that code stands for.
Error system_error(int code);

// The kind of error the system's code stands for (Other for codes no caller decides on).
ErrorKind error_kind_of(int code);

// A system error code of `kind` on this system, for tests that inject failures; the generic
// I/O error for Other and Malformed (a content fault, not a system one).
int error_code_of(ErrorKind kind);

// Each system's table behind both: the codes a caller decides on, with their kinds.
struct ErrorKindCode {
  int code;
  ErrorKind kind;
};
std::span<const ErrorKindCode> error_kind_codes();
// The code of a failure of no particular kind (EIO, ERROR_GEN_FAILURE).
int generic_error_code();

// Error for the calling thread's last OS error (errno / GetLastError).
Error last_system_error();

}  // namespace brisvane
