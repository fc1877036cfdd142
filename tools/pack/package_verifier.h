// Checking a package the way the agent will: manifest, validation, sidecar, extraction and proof.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/relative_path.h"
#include "common/result.h"
#include "pack/progress_meter.h"
#include "records/json_records.h"
#include "signature/minisign_format.h"

namespace brisvane {

struct VerifyRequest {
  std::filesystem::path package;
  // An installed app root whose app-product.json the package is validated against.
  std::optional<std::filesystem::path> app_dir;
  // A key file whose keys the signature must match; without it, app_dir's brisvane-update.pub
  // when there is one, as the agent reads it; with neither the signature is not checked.
  std::optional<std::filesystem::path> public_key = std::nullopt;
  // Also take the package's SHA-256 once every check has passed: one more read of the package.
  bool digest_package = false;
};

struct VerifySummary {
  UpdateManifest manifest;
  RelativePath manifest_entry;
  std::optional<std::filesystem::path> sidecar;  // the sidecar that matched; none when absent
  std::optional<std::filesystem::path> signature;  // the signature that matched; none unchecked
  std::optional<KeyId> signing_key_id;             // ... and the trusted key that made it
  std::optional<ProductMarker> installed;  // the app root's marker, with --app-dir
  std::map<std::string, std::size_t> methods;
  std::uint64_t payload_bytes = 0;
  std::uint64_t package_size = 0;
  std::optional<std::string> package_sha256;  // with `digest_package`
  // A delta package whose files were rebuilt from the app root and proved (with --app-dir).
  bool files_rebuilt = false;
};

// Checks `request.package` with the agent's own code and in the agent's order: the manifest
// reader, manifest validation (against the app root's marker when given, else on its own), the
// ".sha256" sidecar when there is one and, under trusted keys, the ".minisig" signature (both
// as prove_package checks them, in one read), then a full extraction with every file's size
// and SHA-256 proved, and finally the app-product.json the package would install. Fails with
// the agent's own message for the first fault; a key file that cannot be read fails with
// "cannot read the trusted keys {path}: {reason}". Then the package is measured (its size, and its
// SHA-256 with `digest_package`); that fails with "cannot read {package}: {reason}".
// A delta package (formatVersion 2) with an app root is checked as the agent checks it: its
// base version against the marker, then (after the sidecar and signature) check_delta_base on
// the app root, and the extraction rebuilds its files from the app root before the proof. The
// agent's state folder is not read, so the base build (installed-build.json) is not checked.
// Without an app root a delta is read entry by entry (check_delta_package) and its patches and
// unchanged files, which need the base, and its app-product.json are not checked.
// Where it differs from the agent, because it changes nothing: it extracts into a fresh
// temporary folder of its own (removed in every case) rather than a run's workspace, reads the
// marker to be installed from that folder rather than from the app root after the install,
// sends the notes the agent logs nowhere, and never logs, stops, backs up or installs anything.
Result<VerifySummary> verify_package(const VerifyRequest& request, ProgressMeter& progress);

}  // namespace brisvane
