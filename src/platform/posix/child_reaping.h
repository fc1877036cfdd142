// Collection of the processes this agent started without waiting for them.
#pragma once

#include <sys/types.h>

namespace brisvane::posix {

// Remembers a process started detached, so that its exit status is collected later.
void remember_detached_child(pid_t pid);

// Collects the exit status of every remembered process that has ended, so none stays behind
// as a zombie; those still running stay remembered.
void reap_detached_children();

}  // namespace brisvane::posix
