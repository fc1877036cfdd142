// Trying a file operation again while another program holds the file.
#pragma once

#include <filesystem>
#include <functional>

#include "common/result.h"
#include "common/timings.h"

namespace brisvane {

// True for the errors a program holding the file causes: a sharing violation, or access
// denied (Windows' answer for a file that is mapped or about to be deleted).
bool is_held_file_error(const Error& error);

// Runs `step` and, while it fails because another program holds `path` (virus scanners and
// indexers open fresh files for seconds at a time), runs it again after pauses that double
// from `held_file_first_pause` up to one second, until `held_file_wait` has passed. The first
// such failure is logged "[retry] {path}: {error}; trying again". Returns the last result;
// any other error ends it at once. The window stays responsive during the pauses.
Status retry_while_held(const std::filesystem::path& path, const std::function<Status()>& step,
                        const AgentTimings& timings);

}  // namespace brisvane
