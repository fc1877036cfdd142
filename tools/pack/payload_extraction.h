// Unpacking a package's payload for brisvane-pack verify, through the agent's own extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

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

// Extracts and proves `candidate` into `extract_dir` (an existing, empty folder) with the
// agent's extract_validated_package, drawing the phase `label` on `progress` and
// stopping with "interrupted" on Ctrl+C. The manifest is taken as already validated. Fails
// with the agent's own messages (see extract_package). A delta package takes the files it does
// not carry from the installed app in `installed_root`, as the agent does.
Result<ExtractionReport> extract_and_prove(const PackageCandidate& candidate, const std::filesystem::path& extract_dir,
                                           ProgressMeter& progress, std::string_view label = "extracting",
                                           const std::filesystem::path& installed_root = {});

}  // namespace brisvane
