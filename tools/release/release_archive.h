// The release archive: named files zipped with fixed options, plus its checksum sidecar.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zip/zip_writer.h"

namespace brisvane {

// One file of the archive: the entry name it gets ("docs/pack.md") and where it is read from.
struct ReleaseEntry {
  std::string name;
  std::filesystem::path source;
};

struct ReleaseArchive {
  std::filesystem::path archive;
  std::filesystem::path sidecar;  // "{archive}.sha256"
  std::string sha256;             // of the archive, lower-case hex
};

// The options every entry is written with: Deflate at level 9 (what every unzip tool and the
// Windows Explorer open), the fixed 1980-01-01 00:00:00 time, and Unix mode 0755 for names
// ending in ".exe" (letter case ignored), 0644 for the rest. Nothing is taken from the source
// file but its bytes, so the archive depends on the content and the order of the entries only.
ZipFileOptions release_entry_options(std::string_view name);

// "NAME=FILE" as a release entry. Fails with "expected NAME=FILE: {argument}" when there is
// no "=" or either side is empty.
Result<ReleaseEntry> parse_release_entry(std::string_view argument);

// Writes the archive with `entries` in the given order, then its sidecar in the form
// brisvane-pack writes ("{digest}  {file name}\n"). Everything is checked before the first
// byte is written: at least one entry; each name a plain relative path with "/" separators
// ("release entry name is not a plain relative path: {name}"); no two names for the same
// file on Windows, letter case ignored ("release entry named twice: {name}"); each source an
// existing file ("release entry {name}: {path} is not a file"). The archive is written under
// a temporary name and moved into place when complete, and a sidecar left from an earlier run
// is removed first, so a failure never leaves a sidecar that disagrees with the archive.
Result<ReleaseArchive> write_release_archive(const std::filesystem::path& output,
                                             const std::vector<ReleaseEntry>& entries);

// The command line of brisvane-release-zip: "OUTPUT NAME=FILE...". Prints the archive and its
// SHA-256 on success and returns 0; prints "brisvane-release-zip: {message}" and returns 1 on
// failure, 2 for a bad command line (with the usage).
int run_release_zip_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brisvane
