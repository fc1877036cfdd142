// Probing and stopping the application's processes: the wait for the application to exit
// and the stop of a started or reported new version. Nothing here fails: a probe that cannot
// run reads as "not running", and a stop that cannot run does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/timings.h"

namespace brisvane {

// True for the pids no application or agent can have: 0 (the idle process on Windows, the
// caller's own process group to POSIX signals) and 4 (the Windows System process).
bool is_system_pid(std::uint32_t pid);

// Whether the process runs (tasklist on Windows; a zombie counts as gone on POSIX).
bool is_process_running(std::uint32_t pid);

// Ends the process and all its descendants, forcibly, and waits for the system to finish.
// The agent never ends itself, and a process it descends from is ended alone, without its
// descendants, which include the agent. Pid 0 is ignored.
void kill_process_tree(std::uint32_t pid);

// Waits up to `exit_wait` for the process to exit, probing every `process_poll`; a process
// still running then is logged ("[wait] pid {pid} still running; stopping its process tree"),
// has its tree ended, and is waited for up to `kill_wait`. Always ends with the `exit_settle`
// pause; without a pid, or with one no application can have (0, 4, the agent's own), only the
// pause happens.
void wait_for_app_exit(std::optional<std::uint32_t> wait_pid, const AgentTimings& timings = DEFAULT_TIMINGS);

// Ends the process tree of the pid the new version wrote into the health file and waits up to
// `reported_app_wait` for it to go. A missing or unusable record, a record without pid, and a
// pid that may not be ended (0, 4, the agent itself or a process it descends from: the file
// can be written by anyone) stop nothing.
void stop_reported_app(const std::filesystem::path& health_file, const AgentTimings& timings = DEFAULT_TIMINGS);

// Ends the process tree of a process this agent started itself (the new launcher) and waits
// for it like stop_reported_app.
void stop_started_app(std::uint32_t pid, const AgentTimings& timings = DEFAULT_TIMINGS);

// The agent's own pid followed by the pids of the processes it descends from: the processes
// that no stop and no sweep may end.
std::vector<std::uint32_t> agent_lineage();

}  // namespace brisvane
