// The files an update leaves where they are: kept out of its backup and out of its restore's reach.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// Relative paths of the app root (as a manifest spells them) that an update does not touch:
// the files a delta package takes unchanged from the installed app. The backup does not copy
// them and the restore does not remove them, so the app root after a restore is the backup
// plus these files, exactly as before the update.
class LeftInPlace {
 public:
  LeftInPlace() = default;
  explicit LeftInPlace(std::vector<std::string> paths);

  bool empty() const { return paths_.empty(); }
  const std::vector<std::string>& paths() const { return paths_; }

  // Whether `relative_text` (pieces joined by "/" or "\") names one of them, by path key.
  bool contains(std::string_view relative_text) const;

 private:
  std::vector<std::string> paths_;
  std::unordered_set<std::string> keys_;
};

// The files an update from `manifest` leaves in place: a delta package's unchanged files.
LeftInPlace left_in_place_by(const UpdateManifest& manifest);

// The record of the files left in place beside `backup_dir`: without it, the backup holds
// the whole app root.
std::filesystem::path left_in_place_record(const std::filesystem::path& backup_dir);

// Writes the record durably (a JSON array of the paths), or removes any earlier one when
// `files` is empty. Fails with the system's error text.
Status write_left_in_place(const std::filesystem::path& backup_dir, const LeftInPlace& files);

// The files the record beside `backup_dir` names; none when there is no record. A record that
// cannot be read, is not such an array or names an unsafe path fails with "cannot read the list of files left in
// place {path}: {error}": a restore without it would remove them.
Result<LeftInPlace> read_left_in_place(const std::filesystem::path& backup_dir);

}  // namespace brisvane
