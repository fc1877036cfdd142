// Staging extraction: unpacking the chosen package into the workspace and proving it exact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"
#include "zip/zip_entry.h"

namespace brisvane {

// Size of the one buffer every entry is streamed through on its way to disk.
inline constexpr std::size_t EXTRACT_BUFFER_SIZE = 1048576;

// Optional observers of an extraction, for callers that show progress or can be interrupted.
// Each is called on the extracting thread; an empty one is skipped.
struct ExtractionHooks {
  // Every entry as the archive reports it, before any check (manifest and folder entries too).
  std::function<void(const ZipEntry&)> entry_read;
  // Each block of decompressed bytes written to a payload file.
  std::function<void(std::uint64_t)> bytes_written;
  // Each payload file written whole and closed.
  std::function<void()> file_written;
  // Polled between blocks and between files; once it answers true the extraction stops with
  // "interrupted".
  std::function<bool()> stop_requested;
};

// Validates the candidate's manifest against the installed `marker` again, unpacks the package
// into `extract_dir` (created empty by the caller) and proves that it holds exactly the listed
// files, each with its listed size and SHA-256 computed from the file written. Returns the
// payload folder: `extract_dir` joined with the manifest folder and, unless it is ".", the
// payloadRoot. Reads only the package and writes only below `extract_dir`; files written
// before a failure stay. Fails with validate_manifest's message, the ZIP reader's (a CRC-32
// mismatch while writing is "Invalid checksum"), a system error text, or "unsafe ZIP path:
// {name}", "unexpected file outside payload: {path}", "unexpected file not listed in
// update-info.json: {path}", "duplicate ZIP file: {path}", "size mismatch for {file}", "the
// ZIP is missing one or more files from update-info.json", "payloadRoot does not exist:
// {folder}", "missing payload file {file}: {error}", "payload file size mismatch: {file}",
// "payload SHA-256 mismatch: {file}". {name} is the entry name as the reader decodes it,
// {path} the entry's relative path with its pieces joined by "\", {file} a listed path as
// the manifest writes it, {folder} the payload folder.
Result<std::filesystem::path> extract_package(const PackageCandidate& candidate, const ProductMarker& marker,
                                              const std::filesystem::path& extract_dir);

// The same for a manifest the caller has already validated, reporting to `hooks`.
Result<std::filesystem::path> extract_validated_package(const PackageCandidate& candidate,
                                                        const std::filesystem::path& extract_dir,
                                                        const ExtractionHooks& hooks = {});

}  // namespace brisvane
