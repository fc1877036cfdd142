// Asking the user at the terminal for a password that is not shown as it is typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// The longest password read; a longer line is refused rather than cut short.
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

// Writes `prompt` to standard error, reads one line from the terminal or console on standard
// input with echo off, then restores echo and ends the prompt's line. Returns the line without
// its line end, as UTF-8. Fails with "standard input is not a terminal" (kind NotFound) when it
// is a pipe, a file or closed (never waiting for input then), "interrupted" when Ctrl+C or another
// interrupt arrives while it waits, "the password is longer than 1024 bytes", or the
// system's error text.
Result<std::string> read_password(std::string_view prompt);

}  // namespace brisvane
