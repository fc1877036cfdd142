// Starting child processes: detached, or waited for with standard output captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace brisvane {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // UTF-8, without the program name
  std::optional<std::filesystem::path> working_dir;
  // Added to (or replacing in) the agent's own environment. Whatever BRISVANE_UPDATE_*
  // variables the agent itself was started with never reach a child: only those given here.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The prefix of the variables that tell a new version it runs under an update's confirmation.
inline constexpr std::string_view UPDATE_VARIABLE_PREFIX = "BRISVANE_UPDATE_";

// The tools whose output the agent reads print a few lines; output beyond this is read (so
// the tool never blocks on a full pipe) and dropped.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT = 1048576;

struct ProcessOutput {
  int exit_code = 0;
  // Raw bytes, at most MAX_CAPTURED_OUTPUT of them; standard error is captured and dropped.
  std::string standard_output;
};

// Starts the process (CREATE_NO_WINDOW on Windows) without waiting; handles are closed at
// once. Returns the new process's id.
Result<std::uint32_t> start_detached(const ProcessSpec& launch);

// Starts the process with no standard input, captures the first MAX_CAPTURED_OUTPUT bytes of
// its output and waits without a time limit for it to exit.
Result<ProcessOutput> run_and_capture(const ProcessSpec& launch);

// Finds a system tool named bare (for example "reg"): on Windows in the agent's own folder,
// then the system folder, the Windows folder and the folders of PATH, never the current
// folder; on POSIX in the folders of PATH. Nothing when it is found nowhere.
std::optional<std::filesystem::path> find_system_tool(const std::string& name);

}  // namespace brisvane
