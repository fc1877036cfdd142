// Building update packages for tests: a manifest matching the fixture app, and the ZIP.
#include "support/package_builder.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/digest.h"
#include "base/relative_path.h"
#include "delta/zstd_patch.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "records/preserved_paths.h"

namespace brisvane::testing {
namespace {

// Ends the whole test binary, not just one test. It takes a Status, so callers holding a result
// with a value pass its error on through std::unexpected, and the code after a check can rely on
// success.
void check(const Status& status, std::string_view what) {
  if (!status) {
    std::cerr << "package builder: " << what << ": " << status.error().message << "\n";
    std::abort();
  }
}

// An empty folder means the top of the ZIP and must add no leading slash: "" with "app/entry.exe"
// stays "app/entry.exe", while "rel" gives "rel/app/entry.exe".
std::string join_zip_path(const std::string& folder, const std::string& path) {
  return folder.empty() ? path : folder + "/" + path;
}

}  // namespace

std::string sha256_of(std::string_view content) {
  Sha256 hash;
  hash.update(content);
  auto digest = hash.finish();
  return to_hex(digest);
}

// Each text ends in the version, so all three files, the agent included, differ between two
// versions.
std::vector<PackageFile> default_payload(const std::string& version) {
  return {
      {"Brisvane Windows.exe", "launcher " + version},
      {"app/entry.exe", "entry " + version},
      {"brisvane-updater.exe", "agent " + version},
  };
}

// Sizes and digests are taken from `files` at the time of the call. A test that changes a file's
// content afterwards must build the manifest again, unless it wants the mismatch. For version
// "1.1.0" the default entry is listed with 11 bytes.
UpdateManifest make_manifest(const std::string& version, const std::vector<PackageFile>& files) {
  UpdateManifest manifest;
  manifest.format_version = 1;
  manifest.product = "brisvane-windows";
  manifest.channel = "stable";
  manifest.arch = "x64";
  manifest.version = version;
  manifest.min_updater_version = 1;
  manifest.payload_root = ".";
  manifest.entry_exe = "app/entry.exe";
  manifest.launcher_exe = "Brisvane Windows.exe";
  manifest.updater_exe = "brisvane-updater.exe";
  for (const PackageFile& file : files) {
    manifest.files.push_back(ManifestFile{file.path, file.content.size(), sha256_of(file.content)});
  }
  return manifest;
}

// These values are repeated by hand from make_manifest, and AppFixture::marker_json writes the
// same ones as JSON, so a change to one has to be made in all three.
ProductMarker installed_marker(const std::string& version) {
  ProductMarker marker;
  marker.format_version = 1;
  marker.product = "brisvane-windows";
  marker.channel = "stable";
  marker.arch = "x64";
  marker.version = version;
  marker.entry_exe = "app/entry.exe";
  marker.launcher_exe = "Brisvane Windows.exe";
  marker.updater_exe = "brisvane-updater.exe";
  return marker;
}

// The files are set before the manifest, which is computed from them.
PackageSpec make_package_spec(const std::string& version) {
  PackageSpec package;
  package.files = default_payload(version);
  package.manifest = make_manifest(version, package.files);
  return package;
}

void write_package(const std::filesystem::path& zip, const PackageSpec& package) {
  check(create_folders(zip.parent_path()), path_to_text(zip.parent_path()));
  auto writer = ZipWriter::create(zip);
  if (!writer) check(std::unexpected(writer.error()), path_to_text(zip));
  ZipFileOptions options;
  options.method = package.method;
  // A `manifest_text` that is set wins even when it is empty; the structured manifest is then not
  // written, though its payload root still places the files below.
  std::string manifest = package.manifest_text ? *package.manifest_text
                                            : format_update_manifest(package.manifest);
  check(writer->add_file(join_zip_path(package.folder, "update-info.json"), manifest, options),
        "manifest");
  // A payload root of "." or "" puts the files beside the manifest. With folder "rel" and root
  // "payload", "app/entry.exe" is stored as "rel/payload/app/entry.exe".
  std::string payload = package.folder;
  if (package.manifest.payload_root != "." && !package.manifest.payload_root.empty()) {
    payload = join_zip_path(package.folder, package.manifest.payload_root);
  }
  for (const PackageFile& file : package.files) {
    ZipFileOptions file_options = options;
    // The match is on the exact text, so an entry of `executables` must be spelled as the file's
    // path is.
    if (std::find(package.executables.begin(), package.executables.end(), file.path) != package.executables.end()) {
      file_options.unix_mode = 0755;
    }
    check(writer->add_file(join_zip_path(payload, file.path), file.content, file_options), file.path);
  }
  // Patches are placed relative to the manifest's folder, not the payload root, and are stored
  // uncompressed whatever method the package uses.
  for (const PackageFile& patch : package.patches) {
    ZipFileOptions stored = options;
    stored.method = ZipMethod::Stored;
    check(writer->add_file(join_zip_path(package.folder, patch.path), patch.content, stored), patch.path);
  }
  check(writer->finish(), "finish");
}

PackageSpec make_delta_spec(const PackageSpec& full, const std::filesystem::path& installed_root,
                            const std::string& base_version, std::optional<std::uint64_t> base_build) {
  // Starting from a copy keeps the folder, method and executables of the full package; only the
  // carried files are emptied and then refilled by the loop below.
  PackageSpec delta = full;
  delta.files.clear();
  delta.manifest.format_version = DELTA_FORMAT_VERSION;
  delta.manifest.base = DeltaBase{base_version, base_build};
  const PreservedPaths preserved(full.manifest.preserve);
  for (const PackageFile& file : full.files) {
    auto installed = read_file(installed_root / file.path);
    // Both sides are compared as path keys, not as spelled. The agent and preserved files are
    // carried whole even when the installed copy is equal.
    const bool whole_only = path_key(file.path) == path_key(full.manifest.updater_exe) ||
                            preserved.covers(path_key(file.path));
    // A file that cannot be read under the installed root counts as new.
    if (!installed || whole_only) {
      delta.files.push_back(file);
      continue;
    }
    // This digest describes the installed copy a patch starts from; the digest of the result stays
    // in the manifest's file list.
    const std::string base_digest = sha256_of(*installed);
    if (*installed == file.content) {
      delta.manifest.delta.push_back({file.path, "unchanged", base_digest, std::nullopt});
      continue;
    }
    auto patch = make_patch(*installed, file.content, 3);
    if (!patch) check(std::unexpected(patch.error()), "patch of " + file.path);
    // The number is the count of patches so far, taken before this one is added: the first is
    // ".patches/0", the next ".patches/1". Unchanged and whole files use up no number.
    const std::string name = ".patches/" + std::to_string(delta.patches.size());
    delta.patches.push_back({name, *patch});
    delta.manifest.delta.push_back({file.path, "patched", base_digest, name});
  }
  return delta;
}

}  // namespace brisvane::testing
