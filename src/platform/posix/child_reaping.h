// Collection of the processes this agent started without waiting for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace brisvane::posix {

// Remembers a process started detached, so that its exit status is collected later.
void remember_detached_child(pid_t pid);

// Collects the exit status of every remembered process that has ended, so none stays behind
// as a zombie; those still running stay remembered. The status of a watched one is kept.
void reap_detached_children();

// Keeps the exit status of the remembered process `pid` once it is collected, until forgotten.
void watch_detached_child(pid_t pid);

// The exit code of the watched process `pid` (its exit status, or 128 + the signal that ended
// it), collecting it first when it has ended; nothing while it runs or when it was collected
// elsewhere.
std::optional<std::uint32_t> watched_exit_code(pid_t pid);

// Drops what is kept of the watched process `pid`.
void forget_watched_child(pid_t pid);

}  // namespace brisvane::posix
