// The backup of an update: the files it replaces or deletes are moved aside into the
// transaction's backup folder, and the files it keeps get a second name there, so that a
// rollback puts the previous version back by renames alone, needing no free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// The entries of the app root an update displaces (moves aside into the backup, as files it
// replaces or paths it deletes), and what is known of the files it keeps.
class BackupScope {
 public:
  BackupScope() = default;
  // The scope of an update from `manifest`: every file it installs and every path it deletes
  // is displaced, and so is a file that stands where a folder of an installed file belongs; a
  // delta's unchanged files are kept with the digest the manifest gives them.
  // Preserved files that exist are kept (a preserved file the app root lacks displaces
  // nothing), whatever the manifest says of them.
  static BackupScope of(const UpdateManifest& manifest);

  // Marks the relative path text `path` as displaced, and with it everything below it.
  void displace(std::string_view path);
  // Records the SHA-256 (lowercase hex) a kept file is known to hold.
  void know_digest(std::string_view path, std::string sha256);

  // Marks `path` as displaced where a file stands there: a folder the new version needs.
  void displace_file_at(std::string_view path);

  bool displaces(std::string_view key) const { return displaced_.contains(std::string(key)); }
  bool displaces_file_at(std::string_view key) const { return displaced_files_.contains(std::string(key)); }
  const std::string* digest_of(std::string_view key) const;

 private:
  std::unordered_set<std::string> displaced_;                 // path keys
  std::unordered_set<std::string> displaced_files_;           // path keys, for files only
  std::unordered_map<std::string, std::string> digests_;      // path key -> SHA-256
};

// What the backup recorded of the app root before the update, in the record beside the
// backup folder (backup_record_path).
struct BackupRecord {
  // A kept file: a second name of it (or, where the volume has no hard links, a copy) is in the
  // backup, and this is what its content was.
  struct Kept {
    std::string path;  // relative, pieces joined by "/"
    std::uint64_t size = 0;
    std::int64_t written_ns = 0;  // last-write time, nanoseconds since 1970
    std::optional<std::string> sha256;
    // A copy rather than a second name: exact by construction once it is back.
    bool copied = false;
  };
  struct Folder {
    std::string path;
    std::optional<std::uint32_t> mode;  // POSIX permission bits
  };
  // Every file and folder the app root held (the inbox and special files aside), by
  // record_key of its relative path.
  std::unordered_set<std::string> entries;
  std::vector<Kept> kept;
  // Every folder, in the order the walk met them (each after the folder that holds it).
  std::vector<Folder> folders;
};

// The key under which a relative path text is compared with the record: as the file system
// compares names (letter case ignored on Windows, exact on POSIX).
std::string record_key(std::string_view relative_text);

// The record of the backup folder `backup_dir`: "{backup_dir}.record" beside it.
std::filesystem::path backup_record_path(const std::filesystem::path& backup_dir);

// At most this many bytes are read of a record.
inline constexpr std::uint64_t MAX_BACKUP_RECORD_SIZE = 256ull << 20;

// Prepares the backup of `app_dir` in `backup_dir` (any earlier one removed first) for an
// update of `scope`, changing nothing in the app root: walks the app root (the top-level
// inbox left out), links each kept file into the backup under its relative path (a copy with
// the same last-write time where the volume has no hard links), creates the backup folders
// that the displaced entries will be moved into, and writes the record durably. A symbolic
// link or junction anywhere fails with "symbolic links are not supported: {path}"; a FIFO,
// socket or device is left out, logged as "[backup] skipped special file {path}". Other
// failures name the step and the path ("cannot link {path}: {error}", "cannot copy {path}:
// {error}", "cannot list {path}: {error}").
Status take_backup(const std::filesystem::path& app_dir, const std::filesystem::path& backup_dir,
                   const BackupScope& scope);

// The record beside `backup_dir`. Fails with "cannot read the backup record {path}: {error}"
// when it is missing, larger than MAX_BACKUP_RECORD_SIZE, or not as take_backup writes it
// (an unsafe path included).
Result<BackupRecord> read_backup_record(const std::filesystem::path& backup_dir);

}  // namespace brisvane
