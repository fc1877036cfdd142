// Building an update package from a folder: manifest, ZIP and checksum sidecar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "pack/base_release.h"
#include "pack/package_manifest.h"
#include "pack/progress_meter.h"
#include "records/json_records.h"
#include "signature/key_pair.h"
#include "zip/zip_writer.h"

namespace brisvane {

struct BuildRequest {
  std::filesystem::path source;  // the folder that becomes the app root's new content
  std::filesystem::path output;  // the package; its sidecar is "{output}.sha256"
  ManifestFields fields;
  ZipMethod method = ZipMethod::Zstd;
  std::optional<int> level;  // the codec's default when unset
  std::string zip_folder;    // folder of the ZIP holding update-info.json; empty or "." for the top
  // Store each file's last-write time instead of the fixed 1980-01-01 00:00:00.
  bool keep_file_times = false;
  // Sign the package with this key into "{output}.minisig".
  std::optional<KeyPair> signing_key;
  // The signature's trusted comment; by default default_trusted_comment of the time the
  // package is dated by (its createdAt when in ISO 8601 UTC, else build_time_seconds).
  std::optional<std::string> trusted_comment;
  // Build a delta package against this previous release instead of a full package. Its files
  // that the new folder lacks join the manifest's delete list.
  std::optional<BaseSource> base;
  // For a full package: earlier releases (each its folder or full package), whose files that
  // the new folder lacks join the manifest's delete list. Not together with `base`.
  std::vector<std::filesystem::path> previous;
};

// The refusal of a request with both `base` and `previous`.
inline constexpr std::string_view BASE_AND_PREVIOUS =
    "--previous and --base exclude each other: a delta's --base gives the files it drops";

// How a delta package obtains its files, by number and bytes (the files' own sizes).
struct DeltaSummary {
  DeltaBase base;
  std::string patch_folder;  // the patches' folder beside update-info.json
  std::size_t unchanged = 0;
  std::size_t patched = 0;
  std::size_t whole = 0;
  std::uint64_t unchanged_bytes = 0;
  std::uint64_t patched_bytes = 0;
  std::uint64_t patch_bytes = 0;  // the patches' own size in the package
  std::uint64_t whole_bytes = 0;
};

struct BuildSummary {
  UpdateManifest manifest;  // as written into the package
  std::filesystem::path package;
  std::filesystem::path sidecar;
  std::uint64_t package_size = 0;
  std::string package_sha256;
  std::uint64_t payload_bytes = 0;
  std::optional<std::filesystem::path> signature;  // "{package}.minisig", when signed
  std::optional<KeyId> signing_key_id;
  std::optional<DeltaSummary> delta;  // for a delta package
};

// Builds the package. Everything is checked before the first byte is written: the folder's
// files (no links, special files or unreadable files), the manifest by the agent's own rules,
// and the app-product.json the package installs. The ZIP holds the payload entries in
// path-key order, then update-info.json; same folder and request give the same bytes, and
// the same signature. One read of the finished package yields the sidecar's SHA-256 and the
// BLAKE2b-512 the signature signs. Every file is written under a temporary name and moved
// into place only when all are complete, so a failed or interrupted build leaves the
// previous package, sidecar and signature as they were, and a new package never has a stale
// sidecar or signature beside it (an unsigned build removes the earlier signature). The
// manifest's delete list is the given entries and the files that `base` or each of `previous`
// has and the new folder lacks (dropped_files), merged in path-key order; the manifest is also
// validated against each previous release's app-product.json, as the agent installed from it
// will. Fails with one message.
Result<BuildSummary> build_package(const BuildRequest& request, ProgressMeter& progress);

// The sidecar's text in the form checksum tools write: "{digest}  {file name}\n".
std::string sidecar_text(std::string_view sha256, const std::filesystem::path& package);

// A time in seconds since the Unix epoch as a ZIP (DOS) time in UTC, clamped to the years
// 1980 to 2107 that the format can hold.
ZipDosTime to_zip_time(std::uint64_t seconds);

}  // namespace brisvane
