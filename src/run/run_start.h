// The start of a run: its transaction id and the checks on the app root and the inbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "run/agent_args.h"

namespace brisvane {

// "{millis}-{pid}": the run's identity in the workspace, the health file and every record.
std::string make_transaction_id(std::uint64_t millis, std::uint32_t pid);

// The canonical form of `path` when it exists, else the canonical form of its parent joined
// with its last component. Fails with "path has no parent", "path has no file name" or the
// system's canonicalisation error.
Result<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// True when `path` begins with every component of `prefix` (letter case significant).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Checks that the app root is a folder and that the inbox is its "updata" folder (after
// following links), then creates the inbox. Returns the resolved inbox, or the error that
// ends the run.
Result<std::filesystem::path> check_app_dir_and_inbox(const AgentArgs& args);

}  // namespace brisvane
