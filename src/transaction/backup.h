// The copy of the installation taken before any file is replaced, and the folder copy that
// the rollback shares.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brisvane {

// The update inbox's name at the top of the app root.
inline constexpr std::string_view UPDATE_INBOX_NAME = "updata";

// True when `name`, as text (unrepresentable characters as U+FFFD), equals "updata" with
// ASCII letters compared without regard to case. Only the top level of the app root holds
// the inbox; callers apply the test there alone.
bool is_inbox_name(const std::filesystem::path& name);

// Copies the contents of `source` into `destination` (created with its missing ancestors),
// recursively, empty folders included, replacing files already there. With `skip_inbox` the
// inbox at the top of `source` is left out. Links are never followed: a symbolic link or
// junction fails with "symbolic links are not supported: {path}". A FIFO, socket or device
// is left out, logged as "[backup] skipped special file {path}". Returns the first error;
// what was copied before it stays.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 bool skip_inbox);

// Removes any earlier `backup_dir`, creates it and copies the app root into it without the
// inbox. Returns the first error; the app root is never changed.
Status backup_app_files(const std::filesystem::path& app_dir,
                        const std::filesystem::path& backup_dir);

// A path that a copy could not produce, and why.
struct CopyFailure {
  std::filesystem::path path;  // the destination path
  std::string error;
};

// Copies like copy_tree without skip_inbox, but goes on past failures: a file that cannot be
// copied counts as restored when the destination already holds the same bytes; every other
// path that could not be produced (a folder not created, a source that could not be listed,
// a link) is added to `failures`, and the copy carries on with the rest.
void restore_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                  std::vector<CopyFailure>& failures);

}  // namespace brisvane
