// The check, before the application is stopped, that the agent may change every folder of the
// app root that an update writes into.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// The probe file made in each folder the check covers: this name and the agent's pid.
inline constexpr std::string_view WRITE_PROBE_PREFIX = ".brisvane-write-check-";

// Succeeds when the agent can create and remove entries in every folder of `app_dir` that
// applying `manifest` writes into: the folder of each file it installs (for a folder not made
// yet, the nearest path of it that exists, never above `app_dir`), the folder of each delete
// path that exists, and each folder of a tree the update removes (an existing delete path,
// or a folder standing where a file goes), links not followed. Preserved files that exist and
// the files a delta package leaves in place are not written, so their folders do not count.
// Each folder is opened up as the apply opens it (OpenedFolders) and put back at the end;
// then "{WRITE_PROBE_PREFIX}{pid}" is created there as a new file and removed. The check asks
// the system itself, so a folder of another user, a read-only or immutable one, or a file
// standing where a folder belongs all fail it, whatever its permission bits say. Fails with
// "cannot write into the folder {path}: {error}" for the first such folder in manifest
// order, {error} being the system's text of the failed creation or removal. Changes nothing
// else.
Status check_folders_writable(const UpdateManifest& manifest, const std::filesystem::path& app_dir);

}  // namespace brisvane
