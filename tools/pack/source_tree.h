// The files of a folder to be packed: every regular file below it, in path-key order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace brisvane {

struct SourceFile {
  std::string path;            // relative to the folder, pieces joined by "/", UTF-8
  std::filesystem::path full;  // where the content is read from
  std::uint64_t size = 0;      // as measured when the folder was scanned
  // 0755 when the file has any execute bit, else 0644: enough to keep a launcher runnable,
  // and independent of the packer's umask so builds stay reproducible.
  std::uint32_t unix_mode = 0644;
};

// Every regular file below `root`, sorted by path key (ties by path text); empty folders are
// not listed. Each file is opened once to prove it readable. Fails on the first problem with
// one of: "not a folder: {root}", "cannot list {folder}: {error}", "{path} is a link; a
// package holds only regular files", "{path} is not a regular file", "file name is not valid
// UTF-8: {path}", "file name holds a backslash, which the agent reads as a folder separator:
// {path}", "cannot read {path}: {error}" ({path} being the full path as text).
Result<std::vector<SourceFile>> scan_source_tree(const std::filesystem::path& root);

}  // namespace brisvane
