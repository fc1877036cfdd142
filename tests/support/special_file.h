// Special files for tests: FIFOs and sockets made where the system has them, and a device to
// open. Windows has neither FIFOs nor sockets in its folders.
#pragma once

#include <filesystem>
#include <string_view>

namespace brisvane::testing {

enum class SpecialKind { Fifo, Socket };

// The name of `kind` for test traces.
std::string_view special_kind_name(SpecialKind kind);

// Whether this system keeps FIFOs and sockets in folders (POSIX does, Windows does not).
bool special_files_supported();

// Makes a special file of `kind` at `path` (its folder must exist); false where it cannot.
bool make_special_file(const std::filesystem::path& path, SpecialKind kind);

// Lets a program waiting to open the FIFO at `path` go on (it reads the end of the file at
// once) and removes the FIFO, so a later open finds nothing. Does nothing for other entries.
void release_fifo(const std::filesystem::path& path);

// A device that opens without error: /dev/zero, whose content never ends, or on Windows the
// NUL device.
std::filesystem::path device_path();

}  // namespace brisvane::testing
