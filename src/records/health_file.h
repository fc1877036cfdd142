// Reading the health file a freshly started version writes to confirm its start.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// A health record is a few hundred bytes; a larger file is refused unread.
inline constexpr std::uint64_t MAX_HEALTH_FILE_SIZE = 65536;

// Reads the whole health file and parses it. Fails with the system's read error, "health file
// is larger than 65536 bytes", "stream did not contain valid UTF-8" or the JSON reader's text.
Result<HealthRecord> read_health_record(const std::filesystem::path& path);

}  // namespace brisvane
