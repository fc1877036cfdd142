// The files an update leaves where they are: a delta's unchanged files.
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
// the files a delta package takes unchanged from the installed app. The apply does not move
// them; the backup keeps a second name of each, with the digest the manifest gives it.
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

}  // namespace brisvane
