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

// Records `manifest` as the installed build: in the app root's `inbox` (write_app_root_build),
// the record that the package checks read, and in StateDir/installed-build.json, the
// application's copy (write_installed_build). Never fails: when the inbox's record cannot be
// written it is gone (the build is then unknown), logged as "[cleanup] cannot record the
// installed build in {path}: {error}".
void record_installed_build(const std::filesystem::path& inbox, const UpdateManifest& manifest);

// Closes, for a recovery, an update whose new version confirmed its start before its agent was
// interrupted, as that agent would have: records the installed build (record_installed_build),
// the product, channel, architecture and version of the app root's `marker` with the build
// that `journal` names, and removes the packages in `inbox` that it supersedes. A journal
// without a build (an earlier agent's) leaves the build unknown: the inbox's record is
// deleted, "[recovery] the journal names no build of {version}: the installed build is
// unknown" logged, and only packages of a lower version, or of that version without a build,
// are superseded. Never fails.
void complete_recovered_update(const std::filesystem::path& inbox, const ProductMarker& marker,
                               const TransactionJournal& journal);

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
