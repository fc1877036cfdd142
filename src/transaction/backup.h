// The copy of the installation taken before any file is replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "transaction/left_in_place.h"

namespace brisvane {

// Copies the contents of `source` into `destination` (created with its missing ancestors),
// recursively, empty folders included, replacing files already there. With `skip_inbox` the
// inbox at the top of `source` is left out. Each folder of the copy takes its source's POSIX
// permission bits once its entries are in. Links are never followed: a symbolic link or
// junction fails with "symbolic links are not supported: {path}". A FIFO, socket or device
// is left out, logged as "[backup] skipped special file {path}". Returns the first error;
// what was copied before it stays.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 bool skip_inbox);

// Removes any earlier `backup_dir`, creates it and copies the app root into it without the
// inbox, and without `backup_dir` and the workspace folder that holds it should they lie inside
// the app root. The files `left` names stay out of the copy (their folders do not), and the
// record beside the backup (left_in_place_record) names them, written durably once the copy is
// complete, so that a restore leaves them alone. Returns the first error; the app root is
// never changed.
Status backup_app_files(const std::filesystem::path& app_dir,
                        const std::filesystem::path& backup_dir, const LeftInPlace& left = {});

}  // namespace brisvane
