// Closing a confirmed update: the installed-build record and the removal of superseded packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/json_records.h"
#include "records/state_dir.h"

namespace brisvane {

// Replaces StateDir/installed-build.json with the record of `manifest`, updatedAt being the
// current whole second in milliseconds. Every failure is dropped silently.
void write_installed_build(const UpdateManifest& manifest);

// Whether `package` is made pointless by the installed build: same product and channel,
// same normalised architecture, and a version that is lower, or equal with a buildId (0 when
// absent) that is not greater.
bool is_superseded_by(const UpdateManifest& package, const UpdateManifest& installed);

// Deletes each ZIP directly in `inbox` whose manifest is superseded by `installed`, with its
// ".sha256" sidecar and ".minisig" signature, logging "[cleanup] removed superseded package {path}" for each, or
// "[cleanup] failed to remove superseded package {path}: {error}" when the package stays, and
// "[cleanup] failed to remove checksum sidecar {path}: {error}" when a sidecar stays. A package
// whose manifest cannot be read stays. Never fails.
void remove_superseded_packages(const std::filesystem::path& inbox, const UpdateManifest& installed);

}  // namespace brisvane
