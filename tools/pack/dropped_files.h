// The manifest's delete list: the files an earlier release installed that the new one no
// longer ships, merged with the entries given on the command line.
#pragma once

#include <string>
#include <vector>

#include "records/json_records.h"

namespace brisvane {

// The paths of `earlier_files` (relative path texts of the earlier release's files, as spelt
// there, in any order) that an update to `manifest` must remove: every one whose path key is
// not the key of a file of `manifest.files` (a file renamed only in letter case is the same
// file: the agent finds targets as the app root spells them), leaving out
//   - a path in or named `updata` (the inbox is never the release's),
//   - a path that overlaps `manifest.preserve` (the user's, whatever the release shipped),
//   - a path below a new file (installing that file replaces the folder, and all in it),
//   - a path with a new file below it (a file that became a folder: the agent refuses to
//     delete where it installs),
//   - a path the agent's relative path rules refuse (no update can have installed it),
//   - the app root's trusted keys file (brisvane-update.pub): without it the agent stops
//     asking for signatures, so only an explicit --delete removes it.
// Only files are listed, never their folders: a folder may hold what the user put there, and
// the agent removes a folder entry with everything in it. Never fails.
std::vector<std::string> dropped_files(const std::vector<std::string>& earlier_files, const UpdateManifest& manifest);

// `explicit_entries` and `dropped` as one list in path-key order (ties by text): an entry
// whose path key equals or lies below that of an entry before it is left out, since removing
// that one removes it. Entries are not checked here; the manifest's validation does that.
std::vector<std::string> merge_delete_paths(const std::vector<std::string>& explicit_entries,
                                            const std::vector<std::string>& dropped);

}  // namespace brisvane
