// Which inbox package an agent would install: every manifest read and validated, the greatest chosen.
#include "intake/package_choice.h"

#include "base/app_paths.h"
#include "base/version.h"
#include "intake/delta_validation.h"
#include "intake/inbox.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "intake/package_check.h"  // read_trusted_keys
#include "records/app_root_build.h"

namespace brisvane {
namespace {

// The app root's own record, not the state folder's: every copy of the app shares that one.
std::optional<InstalledBuild> installed_build_of(const std::filesystem::path& app_root, const ProductMarker& marker) {
  auto build = read_app_root_build(app_root / std::string(UPDATE_INBOX_NAME));
  if (!build || !*build || compare_versions((*build)->version, marker.version) != 0) return std::nullopt;
  return std::move(**build);
}

std::string build_text(const std::optional<std::uint64_t>& build) { return build ? std::to_string(*build) : "none"; }

Status check_installed_build(const PackageCandidate& candidate, const ProductMarker& marker, const InstallRules& rules) {
  const UpdateManifest& manifest = candidate.manifest;
  if (!rules.installed) {
    // Without the floor an older signed build of the installed version could be served again.
    if (rules.keys && compare_versions(manifest.version, marker.version) == 0) {
      return std::unexpected(
          Error{"the installed build of version " + marker.version + " is unknown", ErrorKind::Untrusted});
    }
    return {};
  }
  const std::optional<std::uint64_t>& installed = rules.installed->build_id;
  if (manifest.base && manifest.base->build_id != installed) {
    return std::unexpected(Error{"this delta package applies to build " + build_text(manifest.base->build_id) +
                                     " of " + manifest.base->version + " but build " + build_text(installed) +
                                     " is installed: " + std::string(FULL_PACKAGE_NEEDED),
                                 ErrorKind::WrongBase});
  }
  const std::uint64_t build = manifest.build_id.value_or(0);
  if (rules.keys && compare_versions(manifest.version, marker.version) == 0 && build < installed.value_or(0)) {
    return std::unexpected(Error{"build " + std::to_string(build) + " is older than the installed build " +
                                     std::to_string(*installed) + " of version " + manifest.version,
                                 ErrorKind::Untrusted});
  }
  return {};
}

Result<PackageCandidate> read_and_validate(const std::filesystem::path& zip, const ProductMarker& marker,
                                           const InstallRules& rules) {
  ASSIGN_OR_RETURN(PackageCandidate candidate, read_package_manifest(zip));
  // An inbox may hold many packages: none stays open. The chosen one is opened again, and
  // held, for the checks that prove it (hold_package).
  candidate.bytes.reset();
  RETURN_IF_ERROR(validate_manifest(candidate.manifest, marker));
  RETURN_IF_ERROR(check_installed_build(candidate, marker, rules));
  return candidate;
}

}  // namespace

Result<InstallRules> read_install_rules(const std::filesystem::path& app_root, const ProductMarker& marker) {
  InstallRules rules;
  ASSIGN_OR_RETURN(rules.keys, read_trusted_keys(app_root));
  rules.installed = installed_build_of(app_root, marker);
  return rules;
}

PackageChoice choose_package(const std::vector<std::filesystem::path>& packages, const ProductMarker& marker,
                             const InstallRules& rules) {
  PackageChoice choice;
  for (const std::filesystem::path& zip : packages) {
    auto candidate = read_and_validate(zip, marker, rules);
    if (candidate) {
      choice.passed.push_back(std::move(*candidate));
    } else {
      choice.refused.push_back(RefusedPackage{zip, candidate.error()});
    }
  }
  choice.chosen = choose_candidate(choice.passed);
  return choice;
}

}  // namespace brisvane
