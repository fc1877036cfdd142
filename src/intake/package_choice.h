// Which inbox package an agent would install: every manifest read and validated, the greatest chosen.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"

namespace brisvane {

// A package that cannot be installed, and why.
struct RefusedPackage {
  std::filesystem::path zip;
  Error error;
};

struct PackageChoice {
  std::optional<PackageCandidate> chosen;  // nothing when no package passed
  std::vector<RefusedPackage> refused;     // in the order of `packages`
};

// Reads the manifest of each package (read_package_manifest), validates it against the
// installed `marker` (validate_manifest) and chooses the greatest of those that pass
// (choose_candidate). Writes, moves and deletes nothing: what to do with a refused package is
// the caller's decision. Never fails; each package's failure is in `refused`.
PackageChoice choose_package(const std::vector<std::filesystem::path>& packages, const ProductMarker& marker);

}  // namespace brisvane
