// The sweep of processes still running from the app root before its files are replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/timings.h"

namespace brisvane {

// The folder the sweep covers: the app root's canonical form. Nothing when the root's text is
// empty or holds NUL, when it cannot be resolved, or when it is a drive or file-system root,
// whose pattern would match every process on it.
std::optional<std::filesystem::path> sweep_folder(const std::filesystem::path& app_dir);

// How many processes run an executable below the app root (subfolders included), the agent
// and the processes it descends from not counted: the question the sweep asks while it
// waits. Nothing when the root is not one the sweep covers (sweep_folder) or the system
// cannot answer.
std::optional<std::uint32_t> count_processes_in_app_root(const std::filesystem::path& app_dir);

// Ends every process whose executable lies below the app root (subfolders included), each
// with its process tree, then asks up to `sweep_queries` times, `sweep_pause` apart, until
// none is left. The agent and the processes it descends from are spared. The app root is
// taken in its canonical form; one that cannot be resolved, or that is a drive or file-system
// root, is not swept. Logs "[sweep] stopping processes still running from the app directory"
// when it sweeps; never fails.
void sweep_app_directory(const std::filesystem::path& app_dir, const AgentTimings& timings = DEFAULT_TIMINGS);

}  // namespace brisvane
