// The diagnostic log portable-updater.log in the state folder: append-only, never failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr std::string_view LOG_FILE_NAME = "portable-updater.log";

// One log entry: "[{seconds}] {message}\n", the message with its control characters escaped
// as JSON strings escape them ("\n", "\u0000") and every other byte unchanged.
std::string format_log_entry(std::uint64_t seconds, std::string_view message);

// Appends one entry to the log, creating its folders. Every failure is dropped silently.
void append_log(std::string_view message);

}  // namespace brisvane
