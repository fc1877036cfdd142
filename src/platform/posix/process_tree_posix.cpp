// Probing and stopping processes on POSIX: signals, and the process table under /proc.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/child_reaping.h"
#include "platform/posix/small_file.h"
#include "platform/process_tree.h"

namespace brisvane {
namespace {

// No system has more processes than this; it bounds every walk of the table.
constexpr std::size_t MAX_PROCESSES = 1 << 20;
// Rounds of stopping newly found descendants before the tree is killed.
constexpr int MAX_FREEZE_ROUNDS = 16;

bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

struct ProcStat {
  char state = '?';
  std::uint32_t parent = 0;
};

// The state and parent id from /proc/{pid}/stat: "pid (name) S ppid ...", where the name may
// itself hold spaces and parentheses, so the fields are found after the last ')'.
std::optional<ProcStat> read_stat(std::uint32_t pid) {
  auto text = posix::read_small_file("/proc/" + std::to_string(pid) + "/stat", 1024);
  if (!text) return std::nullopt;
  std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 >= text->size()) return std::nullopt;
  ProcStat stat;
  stat.state = (*text)[close + 2];
  std::uint64_t parent = 0;
  for (std::size_t i = close + 4; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
    parent = parent * 10 + static_cast<std::uint64_t>((*text)[i] - '0');
    if (parent > UINT32_MAX) return std::nullopt;
  }
  stat.parent = static_cast<std::uint32_t>(parent);
  return stat;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The numeric entries of /proc, at most MAX_PROCESSES of them.
std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    if (pids.size() >= MAX_PROCESSES) break;
    std::uint64_t value = 0;
    const char* name = entry->d_name;
    if (*name == '\0') continue;
    for (; *name >= '0' && *name <= '9' && value <= UINT32_MAX; ++name) {
      value = value * 10 + static_cast<std::uint64_t>(*name - '0');
    }
    if (*name == '\0' && valid_pid(static_cast<std::uint32_t>(value)) && value <= UINT32_MAX) {
      pids.push_back(static_cast<std::uint32_t>(value));
    }
  }
  ::closedir(dir);
  return pids;
}

// The executable a process runs, as its /proc link names it.
std::optional<std::string> executable_of(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// The processes whose executable lies below `folder`, without those in `spared`.
std::vector<std::uint32_t> processes_under(const std::filesystem::path& folder,
                                           std::span<const std::uint32_t> spared) {
  std::string prefix = folder.native();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::vector<std::uint32_t> found;
  for (std::uint32_t pid : list_pids()) {
    if (std::find(spared.begin(), spared.end(), pid) != spared.end()) continue;
    auto executable = executable_of(pid);
    if (executable && executable->starts_with(prefix)) found.push_back(pid);
  }
  return found;
}

}  // namespace

bool probe_process(std::uint32_t pid) {
  if (!valid_pid(pid)) return false;
  posix::reap_detached_children();
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // The signal test also succeeds for a zombie; its state says it has ended.
  auto stat = read_stat(pid);
  return !stat || !has_ended(stat->state);
}

std::vector<std::uint32_t> ancestor_pids() {
  std::vector<std::uint32_t> chain;
  std::uint32_t next = static_cast<std::uint32_t>(::getppid());
  std::unordered_set<std::uint32_t> seen{static_cast<std::uint32_t>(::getpid())};
  while (valid_pid(next) && chain.size() < 4096 && seen.insert(next).second) {
    chain.push_back(next);
    auto stat = read_stat(next);
    if (!stat) break;
    next = stat->parent;
  }
  return chain;
}

void end_process(std::uint32_t pid, bool with_descendants) {
  if (!valid_pid(pid)) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (pid == self) return;
  std::vector<std::uint32_t> tree{pid};
  if (with_descendants) {
    // Stop the tree from the top down before killing it, so that no member can start a new
    // child between the walk of the table and the kill; each round finds the children of
    // the members stopped so far, until a round finds none.
    std::unordered_set<std::uint32_t> members{pid};
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    for (int round = 0; round < MAX_FREEZE_ROUNDS; ++round) {
      bool grown = false;
      for (std::uint32_t candidate : list_pids()) {
        if (candidate == self || members.contains(candidate)) continue;
        auto stat = read_stat(candidate);
        if (!stat || !members.contains(stat->parent)) continue;
        members.insert(candidate);
        tree.push_back(candidate);
        ::kill(static_cast<pid_t>(candidate), SIGSTOP);
        grown = true;
      }
      if (!grown) break;
    }
  }
  for (std::uint32_t member : tree) ::kill(static_cast<pid_t>(member), SIGKILL);
  posix::reap_detached_children();
}

void end_processes_under(const std::filesystem::path& folder, std::span<const std::uint32_t> spared) {
  for (std::uint32_t pid : processes_under(folder, spared)) end_process(pid, true);
}

std::optional<std::uint32_t> count_processes_under(const std::filesystem::path& folder,
                                                   std::span<const std::uint32_t> spared) {
  posix::reap_detached_children();
  if (::access("/proc/self/exe", F_OK) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(processes_under(folder, spared).size());
}

}  // namespace brisvane
