// Checking a delta package on its own, without the installed app its files are rebuilt from.
#pragma once

#include "common/result.h"
#include "intake/package_candidate.h"
#include "pack/payload_extraction.h"
#include "pack/progress_meter.h"

namespace brisvane {

// Reads every entry of the delta package `candidate` (its manifest already validated) with the
// agent's rules for what a package may hold: each patch is present once and stored
// uncompressed, each file carried whole is listed, not one the delta rebuilds, of its listed
// size and SHA-256 (read through the ZIP reader, nothing written), and nothing is missing.
// What needs the base (applying the patches, the unchanged files) is not checked. Draws the
// "reading" phase on `progress`. Fails with the agent's messages: "unsafe ZIP path: {name}",
// "duplicate ZIP file: {path}", "a patch must be stored uncompressed: {patch}", "unexpected
// file outside payload: {path}", "unexpected file not listed in update-info.json: {path}",
// "a delta package carries a file it rebuilds: {path}", "size mismatch for {file}", "payload
// SHA-256 mismatch: {file}", "the ZIP is missing one or more files from update-info.json", the
// ZIP reader's, or "interrupted".
Result<ExtractionReport> check_delta_package(const PackageCandidate& candidate, ProgressMeter& progress);

}  // namespace brisvane
