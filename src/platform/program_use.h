// Whether a program file is in use by a running process.
#pragma once

#include <filesystem>

namespace brisvane {

// True when some process runs the program `program` (on POSIX: a process's executable is that
// file, by identity). Windows answers false: there the system itself refuses to delete or
// replace a running program, so the caller's deletion fails instead.
bool program_is_running(const std::filesystem::path& program);

}  // namespace brisvane
