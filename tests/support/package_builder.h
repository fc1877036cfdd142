// Building update packages for tests: a manifest matching the fixture app, and the ZIP.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json_records.h"
#include "zip/zip_writer.h"

namespace brisvane::testing {

struct PackageFile {
  std::string path;  // as listed in the manifest and stored under the payload folder
  std::string content;
};

// Lower-case SHA-256 of `content`.
std::string sha256_of(std::string_view content);

// The payload of a minimal valid version: launcher, entry and agent of the fixture app.
std::vector<PackageFile> default_payload(const std::string& version);

// A manifest of the fixture app's product, channel and arch listing `files` with their sizes
// and digests; payload root ".".
UpdateManifest make_manifest(const std::string& version, const std::vector<PackageFile>& files);

// The marker of the fixture app installed at `version`: the product, channel, arch and
// executables that make_manifest uses.
ProductMarker installed_marker(const std::string& version = "1.0.0");

struct PackageSpec {
  UpdateManifest manifest;
  std::vector<PackageFile> files;
  std::string folder;  // manifest folder inside the ZIP ("" for the top)
  // Replaces the manifest's JSON text when set (for malformed manifests).
  std::optional<std::string> manifest_text;
  ZipMethod method = ZipMethod::Deflate;
  // Payload paths stored as Unix executables (mode 0755), as a release tool on Linux does.
  std::vector<std::string> executables;
  // A delta package's patches, stored uncompressed at these paths of the manifest's folder.
  std::vector<PackageFile> patches;
};

// A package for `version` with the default payload.
PackageSpec make_package_spec(const std::string& version);

// Writes the package ZIP at `zip`: the manifest first, then every file under
// folder/payloadRoot, then the patches. Aborts the test binary when writing fails.
void write_package(const std::filesystem::path& zip, const PackageSpec& package);

// The delta package of `full` for the app installed in `installed_root` (version
// `base_version`, build `base_build`): a file whose installed copy is equal is taken unchanged,
// one whose installed copy differs is patched, the rest (the agent, preserved and new files)
// carried whole. The manifest keeps the full inventory.
PackageSpec make_delta_spec(const PackageSpec& full, const std::filesystem::path& installed_root,
                            const std::string& base_version, std::optional<std::uint64_t> base_build);

}  // namespace brisvane::testing
