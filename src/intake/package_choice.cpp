// Which inbox package an agent would install: every manifest read and validated, the greatest chosen.
#include "intake/package_choice.h"

#include "intake/inbox.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"

namespace brisvane {
namespace {

Result<PackageCandidate> read_and_validate(const std::filesystem::path& zip, const ProductMarker& marker) {
  ASSIGN_OR_RETURN(PackageCandidate candidate, read_package_manifest(zip));
  RETURN_IF_ERROR(validate_manifest(candidate.manifest, marker));
  return candidate;
}

}  // namespace

PackageChoice choose_package(const std::vector<std::filesystem::path>& packages, const ProductMarker& marker) {
  PackageChoice choice;
  std::vector<PackageCandidate> candidates;
  for (const std::filesystem::path& zip : packages) {
    auto candidate = read_and_validate(zip, marker);
    if (candidate) {
      candidates.push_back(std::move(*candidate));
    } else {
      choice.refused.push_back(RefusedPackage{zip, candidate.error()});
    }
  }
  choice.chosen = choose_candidate(candidates);
  return choice;
}

}  // namespace brisvane
