// Which inbox package an agent would install: every manifest read and validated, the greatest chosen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/json_records.h"
#include "signature/minisign_format.h"

namespace brisvane {

// What the app root adds to a manifest's own rules: the publisher keys it trusts (nothing when
// it has no key file), and the installed build. With keys, no package of the installed version
// may go below that build, so that an older signed build cannot be served again, and none is
// installed while that build is unknown; a delta package must apply to that build.
struct InstallRules {
  std::optional<std::vector<PublicKey>> keys;
  // The app root's own record (read_app_root_build) when it names the installed version;
  // nothing when it is missing, unreadable or names another version (then the build is not
  // known). The state folder's installed-build.json is the application's copy, shared by every
  // copy of the app, and is never read here.
  std::optional<InstalledBuild> installed;
};

// The rules of `app_root`: its key file (read_trusted_keys) and the installed build recorded in
// its inbox. Fails with the key file's error only.
Result<InstallRules> read_install_rules(const std::filesystem::path& app_root, const ProductMarker& marker);

// A package that cannot be installed, and why.
struct RefusedPackage {
  std::filesystem::path zip;
  Error error;
};

struct PackageChoice {
  std::optional<PackageCandidate> chosen;  // nothing when no package passed
  std::vector<PackageCandidate> passed;    // every package that passed, `chosen` among them
  std::vector<RefusedPackage> refused;     // in the order of `packages`
};

// Reads the manifest of each package (read_package_manifest), validates it against the
// installed `marker` (validate_manifest) and, under trusted keys, refuses a package of the
// installed version whose buildId (0 when absent) is below the installed build with "build {b}
// is older than the installed build {i} of version {v}", or any package of that version while
// the installed build is unknown with "the installed build of version {v} is unknown" ({v}
// the marker's version) (both kind Untrusted), and, when the
// installed build is known, a delta package for another build with "this delta package applies
// to build {b} of {v} but build {i} is installed: a full package is needed" (kind WrongBase;
// "none" for a build without a number). Signatures and the base's files are checked later, for
// the chosen package only. Chooses the greatest of those that pass (choose_candidate). Writes, moves and deletes nothing: what to do with a
// refused package is the caller's decision. Never fails; each package's failure is in `refused`.
PackageChoice choose_package(const std::vector<std::filesystem::path>& packages, const ProductMarker& marker,
                             const InstallRules& rules = {});

}  // namespace brisvane
