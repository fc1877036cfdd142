// Probing and stopping processes by id, and finding the processes that run from a folder.
// Windows asks the system tools (tasklist, taskkill, powershell); POSIX reads /proc and
// sends signals. None of these fails: a problem reads as "not running" or does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace brisvane {

// Whether a process with this id exists and has not ended; a process that has ended but not
// yet been collected by its parent (a zombie) has ended. Any failure reads as false.
bool probe_process(std::uint32_t pid);

// When the process started, as the system recorded it; nothing when that cannot be read (no
// such process, one that has exited, or no right to ask). Precise to the system's tick (10 ms on Linux, 100 ns on
// Windows); a later step of the wall clock may move the Linux answer by the same amount.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// This process's parent, that one's parent and so on, nearest first, as far as the system
// records them (parent ids of exited processes may remain in the chain). Bounded and cycle-free.
std::vector<std::uint32_t> ancestor_pids();

// Ends the process forcibly and, with `with_descendants`, every process descended from it,
// and waits until that is done (or the tool has exited). Never fails.
void end_process(std::uint32_t pid, bool with_descendants);

// Ends every process whose executable lies below `folder` (a canonical path), each with its
// descendants, except the processes in `spared`. Never fails.
void end_processes_under(const std::filesystem::path& folder, std::span<const std::uint32_t> spared);

// How many processes other than those in `spared` run an executable below `folder`; nothing
// when the question cannot be answered.
std::optional<std::uint32_t> count_processes_under(const std::filesystem::path& folder,
                                                   std::span<const std::uint32_t> spared);

}  // namespace brisvane
