// The files an update leaves where they are.
#include "transaction/left_in_place.h"

#include <utility>

#include "base/relative_path.h"
#include "intake/delta_validation.h"

namespace brisvane {

// Keeps every spelling in the given order in paths_ and its path key in keys_, so contains() is
// one hash lookup; spellings that share a path key collapse into one key there.
LeftInPlace::LeftInPlace(std::vector<std::string> paths) : paths_(std::move(paths)) {
  keys_.reserve(paths_.size());
  for (const std::string& path : paths_) keys_.insert(path_key(path));
}

bool LeftInPlace::contains(std::string_view relative_text) const {
  return !keys_.empty() && keys_.contains(path_key(relative_text));
}

LeftInPlace left_in_place_by(const UpdateManifest& manifest) { return LeftInPlace(unchanged_files(manifest)); }

}  // namespace brisvane
