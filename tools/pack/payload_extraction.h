// Unpacking a package's payload into a folder and proving it, by the agent's staging rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "pack/progress_meter.h"

namespace brisvane {

struct ExtractionReport {
  std::filesystem::path payload_folder;
  // Number of entries per compression method name ("stored", "deflate", "bzip2", "zstd",
  // or "method {n}"), the manifest and folder entries included.
  std::map<std::string, std::size_t> methods;
  std::uint64_t payload_bytes = 0;
};

// The display name of a ZIP compression method.
std::string method_name(std::uint16_t method);

// Extracts `candidate`'s payload into `extract_dir` (an existing, empty folder) exactly as the
// agent stages a package, streaming every entry through one fixed buffer, then proves each
// inventory file's size and SHA-256 (hashing on every core). The manifest is taken as already
// validated. Fails with the agent's own messages: the ZIP reader's, "unsafe ZIP path: {name}",
// "unexpected file outside payload: {path}", "unexpected file not listed in update-info.json:
// {path}", "duplicate ZIP file: {path}", "size mismatch for {file}", "the ZIP is missing one
// or more files from update-info.json", "payloadRoot does not exist: {folder}", "missing
// payload file {file}: {error}", "payload file size mismatch: {file}", "payload SHA-256
// mismatch: {file}", or a file system error.
Result<ExtractionReport> extract_and_prove(const PackageCandidate& candidate, const std::filesystem::path& extract_dir,
                                           ProgressMeter& progress);

}  // namespace brisvane
