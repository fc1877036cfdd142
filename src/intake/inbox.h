// The inbox: listing its packages, ranking candidates, sidecar checks and quarantine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <optional>
#include <vector>

#include "common/result.h"
#include "intake/package_candidate.h"

namespace brisvane {

// The inbox's files whose extension is "zip" in any letter case, in listing order (no entry is
// opened, subfolders are not searched). Fails with the system's listing error.
Result<std::vector<std::filesystem::path>> list_inbox_packages(const std::filesystem::path& inbox);

// Whether candidate a ranks below b: by version, then by buildId (absent counts as 0).
bool candidate_less(const PackageCandidate& a, const PackageCandidate& b);

// The greatest candidate; among equals the one listed last. Nothing for an empty list.
std::optional<PackageCandidate> choose_candidate(const std::vector<PackageCandidate>& candidates);

// Checks the package against "{zip}.sha256" when that sidecar exists: its first word must be a
// digest equal (case-blind) to the package's SHA-256. Fails with the read error,
// "invalid ZIP SHA-256 sidecar" or "ZIP SHA-256 does not match its sidecar". The same as
// verify_package without trusted keys.
Status verify_sidecar(const std::filesystem::path& zip);

// What a quarantined package's name ends with.
inline constexpr std::string_view QUARANTINE_SUFFIX = ".failed";

// How many quarantined packages the inbox keeps, the newest ones: enough to look into the
// last failures, few enough that re-downloaded packages cannot fill the disk.
inline constexpr std::size_t QUARANTINE_KEPT = 3;

// Renames the package to "{zip}.failed" (and its sidecar to "{zip}.failed.sha256", its
// signature to "{zip}.failed.minisig"), replacing
// older quarantined files, stamps it with the current time and then removes the inbox's older
// quarantined packages (remove_older_quarantined). Succeeds silently when the package is gone;
// fails with the system's rename error, leaving the package and its companions in place.
Status quarantine_package(const std::filesystem::path& zip);

// Deletes an installed package with its sidecar and signature; what cannot be deleted stays
// (a later run passes an installed package over).
void delete_installed_package(const std::filesystem::path& zip);

// Keeps the QUARANTINE_KEPT newest quarantined packages (files directly in `inbox` whose
// names end in ".failed", in any letter case, by last-write time) and removes the others with
// their ".sha256" sidecars and ".minisig" signatures, logging "[quarantine] removed the older quarantined package
// {path}" for each, or "[quarantine] cannot remove the older quarantined package {path}:
// {error}". Never fails.
void remove_older_quarantined(const std::filesystem::path& inbox);

}  // namespace brisvane
