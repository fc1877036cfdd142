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

// Fails when the system could not start a program in the working folder `folder`: on Windows
// when its full path is longer than MAX_WORKING_FOLDER_LENGTH (258) characters, whatever the
// program's own path, with "the working folder {path} is {n} characters long; Windows starts
// programs only in folders of at most 258 characters". Succeeds on POSIX. Every start below
// with a working folder makes this check first.
Status check_working_folder(const std::filesystem::path& folder);

// Starts the process (CREATE_NO_WINDOW on Windows) without waiting; handles are closed at
// once. Returns the new process's id. On Windows a command line beyond MAX_COMMAND_LINE_LENGTH
// fails with "the command line of {program} is {n} characters long; Windows takes at most
// 32766"; a program path of MAX_PATH or more is started through its extended-length form.
Result<std::uint32_t> start_detached(const ProcessSpec& launch);

// A process started by this agent whose end it can learn about (move-only). The object never
// waits for the process or ends it; dropping it lets the process run on.
class WatchedProcess {
 public:
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&&) = delete;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  ~WatchedProcess();

  std::uint32_t pid() const { return pid_; }

  // The process's exit code once it has ended: on Windows the code GetExitCodeProcess reports
  // (an NTSTATUS such as 3221225477 for a crash), on POSIX its exit status, or 128 plus the
  // number of the signal that ended it. Nothing while it runs, and nothing when the system can
  // no longer tell (POSIX: its status was collected by someone else).
  std::optional<std::uint32_t> exit_code() const;

 private:
  friend Result<WatchedProcess> start_watched(const ProcessSpec& launch);
  WatchedProcess(std::uint32_t pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}

  std::uint32_t pid_ = 0;
  std::intptr_t handle_ = 0;  // Windows: the process handle (0 when none); unused on POSIX
};

// Starts the process as start_detached does, keeping only what exit_code needs (on Windows the
// process handle, closed when the object goes). Fails with the system's error text.
Result<WatchedProcess> start_watched(const ProcessSpec& launch);

// Starts the process with no standard input, captures the first MAX_CAPTURED_OUTPUT bytes of
// its output and waits without a time limit for it to exit.
Result<ProcessOutput> run_and_capture(const ProcessSpec& launch);

// Finds a system tool named bare (for example "reg"): on Windows in the agent's own folder,
// then the system folder, the Windows folder and the folders of PATH, never the current
// folder; on POSIX in the folders of PATH. Nothing when it is found nowhere.
std::optional<std::filesystem::path> find_system_tool(const std::string& name);

}  // namespace brisvane
