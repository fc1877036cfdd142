// The manifest a package is built with: its fields from options and the folder's own marker,
// and the agent's rules applied to it before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "pack/source_tree.h"
#include "records/json_records.h"

namespace brisvane {

inline constexpr std::uint32_t DEFAULT_MIN_UPDATER_VERSION = 1;
inline constexpr std::string_view DEFAULT_ARCH = "x64";

// Manifest values as given on the command line; what is unset comes from the folder's
// app-product.json or from a default.
struct ManifestFields {
  std::optional<std::string> product;
  std::optional<std::string> channel;
  std::optional<std::string> arch;
  std::optional<std::string> version;
  std::optional<std::uint64_t> build_id;
  std::optional<std::string> created_at;
  bool omit_created_at = false;
  std::optional<std::uint32_t> min_updater_version;
  std::optional<std::string> payload_root;
  std::optional<std::string> entry_exe;
  std::optional<std::string> launcher_exe;
  std::optional<std::string> updater_exe;
  std::vector<std::string> preserve;
  std::vector<std::string> delete_paths;
};

// The manifest without its inventory: each field from `fields`, else from `marker` (product,
// channel, arch, version and the three executables), else its default (arch "x64", minimum
// agent revision 1, payload root ".", createdAt `now_seconds` in ISO 8601 UTC). Fails with
// "missing --{option}: give it, or put an app-product.json that names it in the folder" for
// a field that has no value.
Result<UpdateManifest> resolve_manifest(const ManifestFields& fields, const std::optional<ProductMarker>& marker,
                                        std::uint64_t now_seconds);

// The inventory entries for `files`, in their order, with a placeholder digest until the
// content has been hashed.
std::vector<ManifestFile> inventory_of(const std::vector<SourceFile>& files);

// The agent's manifest validation, applied without an installed app: against a marker that
// agrees with the manifest, so only the rules about the manifest itself can fail (format,
// safe paths, protected updata, duplicate keys, digests, executables in the inventory,
// delete overlaps, and for a delta its account of the files it does not carry, against a
// marker of its base version). Fails with the agent's own message.
Status check_manifest_alone(const UpdateManifest& manifest);

// Fails with "a package cannot carry a file named update-info.json: {path}" when some file
// would be read by the agent as a second manifest (the name is matched at any depth,
// ignoring ASCII case).
Status check_no_manifest_name(const std::vector<ManifestFile>& files);

// The agent reads manifests of at most 4 MiB; fails with "update-info.json would be {n}
// bytes; the agent reads at most 4194304" above that.
Status check_manifest_size(const std::string& manifest_text);

// After copying the files the agent re-reads the app root's marker and finishes only when it
// names the package's product, channel and version; the marker it reads is the one the
// package carries. Checks the folder's app-product.json with the agent's own marker rules
// and against `manifest`. Fails with "the folder has no app-product.json; the agent finishes
// an update only when ...", "{marker}: {agent's marker error}" or "{marker} names {field}
// {value}, but the package is {field} {value}".
Status check_packaged_marker(const std::filesystem::path& source, const UpdateManifest& manifest);

// Whole seconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_iso8601_utc(std::uint64_t seconds);

// The seconds a text in exactly the form format_iso8601_utc writes stands for (from 1970 on);
// nothing for any other text.
std::optional<std::uint64_t> parse_iso8601_utc(std::string_view text);

// The build's notion of now: SOURCE_DATE_EPOCH when set (the reproducible-builds convention),
// else the wall clock. Fails with "SOURCE_DATE_EPOCH is not a whole number of seconds: {value}".
Result<std::uint64_t> build_time_seconds();

}  // namespace brisvane
