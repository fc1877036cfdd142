// Staging extraction: unpacking the chosen package into the workspace and proving it exact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"
#include "transaction/extraction_hooks.h"
#include "zip/zip_entry.h"

namespace brisvane {

// What becomes of the files a delta package takes unchanged from the installed app.
enum class UnchangedFiles {
  Staged,       // copied into the payload folder, which then holds the whole new version
  LeftInPlace,  // not staged: the installed files are the new version's already and stay put
};

// Validates the candidate's manifest against the installed `marker` again, unpacks the package
// into `extract_dir` (created empty by the caller) and proves that it holds exactly the listed
// files, each with its listed size and the SHA-256 of the bytes written to it (computed as they
// are written, on the writer's thread: see ExtractWriter; memory stays within its ring of
// buffers and one whole-entry buffer of the reader, whatever the package holds). Returns the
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
//
// A delta package (rebuild_delta_files) also takes the files it does not carry whole from the
// installed app in `installed_root`, and then proves them like the others; without an
// installed root it fails with "a delta package needs the installed app it applies to". Here
// the files it leaves unchanged are left in place (UnchangedFiles::LeftInPlace): they are
// neither staged nor proved, since the installed app was proved to be the package's base
// before and the installation is proved whole after the update. Its
// patches are found beside the payload; it fails with "a delta package carries a file it
// rebuilds: {path}" for a rebuilt file also stored in the payload.
Result<std::filesystem::path> extract_package(const PackageCandidate& candidate, const ProductMarker& marker,
                                              const std::filesystem::path& extract_dir,
                                              const std::filesystem::path& installed_root = {});

// The same for a manifest the caller has already validated, reporting to `hooks`; a delta
// package's unchanged files are staged and proved with the others unless `unchanged` says
// otherwise.
Result<std::filesystem::path> extract_validated_package(const PackageCandidate& candidate,
                                                        const std::filesystem::path& extract_dir,
                                                        const ExtractionHooks& hooks = {},
                                                        const std::filesystem::path& installed_root = {},
                                                        UnchangedFiles unchanged = UnchangedFiles::Staged);

}  // namespace brisvane
