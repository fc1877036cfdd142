// The JSON records shared with the application and the update packages, the agent's own
// journal, and their parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brisvane {

// One entry of a manifest's file inventory.
struct ManifestFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// The manifest formats: a full package carries every file; a delta package carries what
// changed and says how to obtain the rest from the installed build.
inline constexpr std::uint32_t FULL_FORMAT_VERSION = 1;
inline constexpr std::uint32_t DELTA_FORMAT_VERSION = 2;

// The installed build a delta package applies to ("base").
struct DeltaBase {
  std::string version;                    // "version"
  std::optional<std::uint64_t> build_id;  // "buildId": the installed build's, null when it has none

  friend bool operator==(const DeltaBase&, const DeltaBase&) = default;
};

// How a delta package obtains one file of the inventory that it does not carry whole
// (one element of "delta").
struct DeltaFile {
  std::string path;                  // "path": as in the inventory
  std::string source;                // "source": "unchanged" or "patched"
  std::string base_sha256;           // "baseSha256": the installed file's digest
  std::optional<std::string> patch;  // "patch": the patch's ZIP entry, relative to the manifest's folder

  friend bool operator==(const DeltaFile&, const DeltaFile&) = default;
};

// The manifest update-info.json that every update package carries.
struct UpdateManifest {
  std::uint32_t format_version = 0;
  std::string product;
  std::string channel;
  std::string arch;
  std::string version;
  std::optional<std::uint64_t> build_id;
  std::optional<std::string> created_at;
  std::uint32_t min_updater_version = 0;
  std::string payload_root;
  std::string entry_exe;
  std::string launcher_exe;
  std::string updater_exe;
  std::vector<std::string> preserve;
  std::vector<std::string> delete_paths;  // JSON key "delete"
  std::vector<ManifestFile> files;
  // Delta packages only (formatVersion 2, read from the object form): the build they apply to
  // and the files of `files` that are not in the package whole.
  std::optional<DeltaBase> base;
  std::vector<DeltaFile> delta;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// The app marker app-product.json in the app root.
struct ProductMarker {
  std::uint32_t format_version = 0;
  std::string product;
  std::string channel;
  std::string arch;
  std::string version;
  std::string entry_exe;
  std::string launcher_exe;
  std::string updater_exe;

  friend bool operator==(const ProductMarker&, const ProductMarker&) = default;
};

// The health file a freshly started application writes; every value may be absent.
struct HealthRecord {
  std::optional<std::string> status;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> version;
  std::optional<std::string> message;

  friend bool operator==(const HealthRecord&, const HealthRecord&) = default;
};

// The outcome record last-result.json in the state folder.
struct UpdateResult {
  std::string transaction_id;               // "transactionId"
  std::string status;                       // "status": a stage word
  std::string message;                      // "message"
  std::optional<std::string> version;       // "version": null before a package was chosen
  std::optional<std::string> package_path;  // "packagePath": likewise
  std::uint32_t progress = 0;               // "progress"
  std::uint64_t updated_at = 0;             // "updatedAt": seconds since 1970

  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// The detail record last-result-detail.json beside last-result.json: why one write of that
// record says what it says (records/update_outcome.h).
struct UpdateOutcomeRecord {
  std::string transaction_id;  // "transactionId": as in the last-result.json it belongs to
  std::string status;          // "status": likewise
  std::uint64_t updated_at = 0;  // "updatedAt": likewise
  std::string reason;          // "reason": a word of OutcomeReason
  std::string detail;          // "detail": English, without the record's Chinese start

  friend bool operator==(const UpdateOutcomeRecord&, const UpdateOutcomeRecord&) = default;
};

// The record installed-build.json in the state folder, written once an update is confirmed.
struct InstalledBuild {
  std::optional<std::uint64_t> build_id;  // "buildId"
  std::optional<std::string> created_at;  // "createdAt"
  std::uint64_t updated_at_millis = 0;    // "updatedAt": milliseconds since 1970
  std::string version;                    // "version"

  friend bool operator==(const InstalledBuild&, const InstalledBuild&) = default;
};

// The content of the update lock file.
struct UpdateLockRecord {
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;

  friend bool operator==(const UpdateLockRecord&, const UpdateLockRecord&) = default;
};

// The build a transaction installs, as its journal names it: what a recovery that completes
// the transaction records as installed.
struct JournalBuild {
  std::optional<std::uint64_t> build_id;  // "buildId": null when the package has none
  std::optional<std::string> created_at;  // "createdAt": null when the package has none

  friend bool operator==(const JournalBuild&, const JournalBuild&) = default;
};

// The agent's own journal of a transaction in progress, kept in the inbox while the app root
// may differ from both the previous and the new version.
struct TransactionJournal {
  std::string app_root;        // "appRoot"
  std::string backup;          // "backup": the copy of the previous version (what the update changes)
  std::string package;         // "package"
  std::string phase;           // "phase"
  std::uint32_t pid = 0;       // "pid": the agent that owns the transaction
  std::string transaction_id;  // "transactionId"
  std::string version;         // "version": the version being installed
  std::string workspace;       // "workspace"
  // "rolledBack", written only when given: the message of the rolled-back record, once a
  // rollback's restore is complete ("finished"), so that the next agent can still write it.
  std::optional<std::string> rolled_back;
  // "rolledBackReason" and "rolledBackDetail", written with "rolledBack" by agents that keep
  // a detail record: its reason word and English detail.
  std::optional<std::string> rolled_back_reason;
  std::optional<std::string> rolled_back_detail;
  // "build", written only when given; journals of earlier agents have none.
  std::optional<JournalBuild> build;

  friend bool operator==(const TransactionJournal&, const TransactionJournal&) = default;
};

// Each parser takes a whole file's bytes and reads exactly one record, as an object or as an
// array of its values in key order, with only white space around it. Unknown keys are skipped.
// Fails with the reader's text "{message} at line {line} column {column}" (syntax, type, range,
// missing or duplicate field, array length, trailing characters); values themselves (formats,
// paths, digests, versions) are not checked here. A manifest of formatVersion 2 is also read
// for "base" and "delta", and must be an object ("a delta manifest must be a JSON object at line {line} column {column}").
Result<UpdateManifest> parse_update_manifest(std::string_view bytes);
Result<ProductMarker> parse_product_marker(std::string_view bytes);
Result<HealthRecord> parse_health_record(std::string_view bytes);
Result<UpdateLockRecord> parse_lock_record(std::string_view bytes);
Result<TransactionJournal> parse_transaction_journal(std::string_view bytes);
// The two records the agent writes for the application. Every key the writer writes must be
// there, the nullable ones as null or a value of their type.
Result<UpdateResult> parse_update_result(std::string_view bytes);
Result<InstalledBuild> parse_installed_build(std::string_view bytes);
Result<UpdateOutcomeRecord> parse_update_outcome(std::string_view bytes);

// Compact lock record, e.g. {"pid":4120,"started_at":1700000000}, with no line break. Never fails.
std::string format_lock_record(std::uint32_t pid, std::uint64_t seconds);

// Indented manifest, keys in their fixed order, buildId/createdAt written as null when not
// given; a delta manifest (formatVersion 2) ends with "base" and "delta". Parses back into an
// equal record. Never fails.
std::string format_update_manifest(const UpdateManifest& manifest);

// Indented health record with null for every absent value. Parses back into an equal record.
std::string format_health_record(const HealthRecord& record);

// Indented journal, keys in ascending order ("rolledBack" and "build" only when given). Parses
// back into an equal record.
std::string format_transaction_journal(const TransactionJournal& journal);

// The installed-build record's exact bytes: indented JSON with buildId, createdAt (null when
// the manifest has none), updatedAt and version, in that order, and no final line break.
// Never fails.
std::string format_installed_build(const UpdateManifest& manifest, std::uint64_t updated_at_millis);

}  // namespace brisvane
