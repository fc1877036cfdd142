// Child processes on POSIX through posix_spawn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/posix/child_reaping.h"
#include "platform/process.h"
#include "platform/system_error.h"

extern char** environ;

namespace brisvane {
namespace {

// The agent's own environment without its BRISVANE_UPDATE_* variables (a version started
// under an update's confirmation may have started this agent), with the extra variables added
// or replaced.
std::vector<std::string> build_environment(const ProcessSpec& launch) {
  std::vector<std::string> entries;
  for (char** item = environ; *item != nullptr; ++item) {
    std::string_view entry = *item;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name.starts_with(UPDATE_VARIABLE_PREFIX);
    for (const auto& extra : launch.extra_env) {
      if (extra.first == name) replaced = true;
    }
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& extra : launch.extra_env) entries.push_back(extra.first + "=" + extra.second);
  return entries;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Spawns the process; `stdout_fd` (or -1 for /dev/null) becomes its standard output.
Result<pid_t> spawn(const ProcessSpec& launch, int stdout_fd, int close_fd) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(actions.get(), close_fd);
  if (launch.working_dir) {
    posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_dir->c_str());
  }
  std::vector<std::string> env = build_environment(launch);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = launch.program.native();
  std::vector<std::string> args;
  args.push_back(program);
  for (const auto& arg : launch.args) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A program named bare is looked up in PATH, as a system tool would be.
  bool bare = program.find('/') == std::string::npos;
  int rc = bare ? posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(),
                               envp.data())
                : posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(),
                              envp.data());
  if (rc != 0) return std::unexpected(system_error(rc));
  return pid;
}

// Processes started detached that have not been collected yet. A child that exits stays a
// zombie until its parent collects it, and would keep its id taken until the agent exits.
std::mutex detached_mutex;
std::vector<pid_t> detached_children;
// The watched children: nothing while uncollected, then their exit code.
std::map<pid_t, std::optional<std::uint32_t>> watched_children;

std::uint32_t exit_code_of(int status) {
  return static_cast<std::uint32_t>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// With detached_mutex held.
void reap_locked() {
  std::erase_if(detached_children, [](pid_t pid) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (auto watched = watched_children.find(pid); watched != watched_children.end()) {
        watched->second = exit_code_of(status);
      }
      return true;
    }
    // ECHILD: collected elsewhere already; nothing left to wait for.
    return done < 0 && errno == ECHILD;
  });
}

}  // namespace

namespace posix {

void remember_detached_child(pid_t pid) {
  std::lock_guard<std::mutex> guard(detached_mutex);
  // A reused id: what was kept belonged to an earlier process.
  watched_children.erase(pid);
  detached_children.push_back(pid);
}

void reap_detached_children() {
  std::lock_guard<std::mutex> guard(detached_mutex);
  reap_locked();
}

void watch_detached_child(pid_t pid) {
  std::lock_guard<std::mutex> guard(detached_mutex);
  watched_children.emplace(pid, std::nullopt);
}

std::optional<std::uint32_t> watched_exit_code(pid_t pid) {
  std::lock_guard<std::mutex> guard(detached_mutex);
  reap_locked();
  auto watched = watched_children.find(pid);
  return watched == watched_children.end() ? std::nullopt : watched->second;
}

void forget_watched_child(pid_t pid) {
  std::lock_guard<std::mutex> guard(detached_mutex);
  watched_children.erase(pid);
}

}  // namespace posix

Status check_working_folder(const std::filesystem::path&) { return {}; }

Result<std::uint32_t> start_detached(const ProcessSpec& launch) {
  posix::reap_detached_children();
  ASSIGN_OR_RETURN(pid_t pid, spawn(launch, -1, -1));
  posix::remember_detached_child(pid);
  return static_cast<std::uint32_t>(pid);
}

Result<WatchedProcess> start_watched(const ProcessSpec& launch) {
  ASSIGN_OR_RETURN(std::uint32_t pid, start_detached(launch));
  posix::watch_detached_child(static_cast<pid_t>(pid));
  return WatchedProcess(pid, 0);
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, 0)) {}

WatchedProcess::~WatchedProcess() {
  if (pid_ != 0) posix::forget_watched_child(static_cast<pid_t>(pid_));
}

std::optional<std::uint32_t> WatchedProcess::exit_code() const {
  if (pid_ == 0) return std::nullopt;
  return posix::watched_exit_code(static_cast<pid_t>(pid_));
}

Result<ProcessOutput> run_and_capture(const ProcessSpec& launch) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_system_error());
  auto spawned = spawn(launch, pipe_fds[1], pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (!spawned) {
    ::close(pipe_fds[0]);
    return std::unexpected(spawned.error());
  }
  ProcessOutput output;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = MAX_CAPTURED_OUTPUT - output.standard_output.size();
    output.standard_output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(*spawned, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_system_error());
  }
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return output;
}

std::optional<std::filesystem::path> find_system_tool(const std::string& name) {
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // An empty PATH element means the current folder, which is never searched.
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / name;
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace brisvane
