// Reading update-info.json out of a package, with the package's structure and names checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "platform/file_mapping.h"
#include "zip/zip_reader.h"

namespace brisvane {

inline constexpr std::string_view MANIFEST_FILE_NAME = "update-info.json";
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = 4194304;

// Opens every entry of the ZIP (so an encrypted or unsupported entry anywhere refuses the
// package), refuses unsafe entry names, finds exactly one update-info.json at any depth, reads
// and parses it. Fails with the file system's, the ZIP reader's or the JSON reader's text, or
// "unsafe ZIP path: {name}", "the ZIP contains more than one update-info.json",
// "update-info.json is too large", "the ZIP does not contain update-info.json".
// The candidate keeps the open file it read (PackageCandidate::bytes).
Result<PackageCandidate> read_package_manifest(const std::filesystem::path& zip_path);

// The same over a package file already open; `zip_path` names it.
Result<PackageCandidate> read_package_manifest(std::shared_ptr<File> file, const std::filesystem::path& zip_path);

// The candidate's package as an archive, read from its open file (by its path when it has none).
// Fails as ZipArchive::open does.
Result<ZipArchive> open_package_archive(const PackageCandidate& candidate);

// The candidate's whole package as a file-backed view, of its open file (by its path when it
// has none). Fails with the system's open or mapping error.
Result<MappedFile> map_package_file(const PackageCandidate& candidate);

}  // namespace brisvane
