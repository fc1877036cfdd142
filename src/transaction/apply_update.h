// Replacing the app root's files with the package's, and proving the result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timings.h"
#include "records/json_records.h"
#include "ui/stage_report.h"

namespace brisvane {

// True when the path key `key` equals the path key of an entry of `preserve`, or lies below
// one (the entry's key followed by "/"): an entry names one file or a whole folder.
bool is_preserved(std::string_view key, const std::vector<std::string>& preserve);

// Reports the "applying" stage and refuses, before changing anything, to replace by a file or
// delete a folder that holds a preserved path ("cannot replace the folder {path} with a file:
// it holds preserved paths", "cannot delete {path}: it overlaps a preserved path") or to install
// a preserved file where the app root spells its path in another letter case ("preserved path
// differs in letter case: the app root holds {existing}, the package names {file}"). Then it
// installs every listed file from its staged copy in `payload_dir` (preserved files that exist
// are left alone, and so are the files a delta package takes unchanged): whatever stands at the
// target is moved aside into `backup_dir` under the same relative path, and the staged file is
// renamed into place, so no byte is copied and the backup keeps the old file exactly. The
// manifest's delete paths are moved aside the same way. Then it verifies every installed file's
// size and SHA-256, the primary executables and the app marker, and flushes the files it wrote
// to the disk. `payload_dir` and `backup_dir` must lie on the app root's volume
// (take_backup made the backup's folders). A file held by another program is tried again for up
// to `held_file_wait`. The first error ends the step and is returned, naming the operation and
// the path ("cannot replace {path}: {error}", "cannot delete {path}: {error}"); nothing done
// before it is undone.
Status apply_update(const StageReporter& reporter, const UpdateManifest& manifest,
                    const std::filesystem::path& payload_dir, const std::filesystem::path& app_dir,
                    const std::filesystem::path& backup_dir, const AgentTimings& timings = DEFAULT_TIMINGS);

// After a confirmed update: when this agent's own running program was moved aside into
// `backup_dir` (Windows cannot delete a running program), it moves on to
// "{name}.brisvane-old-{pid}" in the app root's `inbox`, where remove_moved_aside_images finds
// it, so that the backup can go.
void release_running_image(const std::filesystem::path& backup_dir, const std::filesystem::path& app_dir,
                           const std::filesystem::path& inbox, const UpdateManifest& manifest);

// "{name}.brisvane-old-{pid}" beside `target`, the agent's own pid in decimal: where a running
// program is moved aside.
std::filesystem::path moved_aside_path(const std::filesystem::path& target);

// True for a "{name}.brisvane-old-{digits}" name, a program moved aside by some run.
bool is_moved_aside_name(std::string_view name);

// Removes the "{name}.brisvane-old-{pid}" files (any pid) left beside the manifest's files
// and, for the agent's program, in the inbox, this run's own moved-aside image included where the system allows deleting a running
// program. Read-only ones are made writable first. Best effort: failures are ignored.
void remove_moved_aside_images(const std::filesystem::path& app_dir, const UpdateManifest& manifest);

}  // namespace brisvane
