// SHA-256 of files and the rules for digest texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/file_system.h"

namespace brisvane {

// Size of the one buffer file_sha256 streams a file through.
inline constexpr std::size_t DIGEST_BUFFER_SIZE = 1048576;

// The SHA-256 of the file's whole content as 64 lower-case hex digits, read in constant
// memory. Fails with the file's open or read error; the file is closed in every case.
Result<std::string> file_sha256(const std::filesystem::path& path);

// The SHA-256 of what remains to be read of `file`, read to its end.
Result<std::string> file_sha256(File& file);

// Lower-case hex of `bytes`, most significant nibble of each byte first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True for exactly 64 characters from 0-9, a-f, A-F (no surrounding white space).
bool is_digest_text(std::string_view text);

// True when both texts have the same length and equal characters once ASCII letters are
// folded to lower case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace brisvane
