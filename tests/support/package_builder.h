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
};

// A package for `version` with the default payload.
PackageSpec make_package_spec(const std::string& version);

// Writes the package ZIP at `zip`: the manifest first, then every file under
// folder/payloadRoot. Aborts the test binary when writing fails.
void write_package(const std::filesystem::path& zip, const PackageSpec& package);

}  // namespace brisvane::testing
