// Choosing the records of past runs that are old enough to go.
#include "base/retention.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "text/unicode.h"

namespace brisvane {

// Lists the folder, narrows the entries to regular files with the suffix, sorts them newest first
// and returns the full paths after the first `kept`. Nothing is deleted here; that is left to the
// caller. A listing failure looks the same as having nothing to remove.
std::vector<std::filesystem::path> files_beyond_newest(const std::filesystem::path& folder,
                                                       std::string_view suffix, std::size_t kept) {
  Result<std::vector<DirEntry>> entries = list_directory(folder);
  if (!entries) return {};
  struct Found {
    std::chrono::system_clock::time_point at;
    std::filesystem::path path;
  };
  std::vector<Found> found;
  for (const DirEntry& entry : *entries) {
    if (!entry.status.is_regular || entry.status.is_link) continue;
    const std::string name = path_to_text(entry.name);
    // The strict length test keeps the subtraction below from wrapping, and passes over a file
    // named just ".log" when the suffix is ".log".
    if (name.size() <= suffix.size() ||
        !equals_ignoring_ascii_case(std::string_view(name).substr(name.size() - suffix.size()), suffix)) {
      continue;
    }
    const std::filesystem::path path = folder / entry.name;
    Result<std::chrono::system_clock::time_point> at = last_written_at(path);
    // A file whose time cannot be read gets the clock's epoch, so it sorts among the oldest.
    found.push_back(Found{at ? *at : std::chrono::system_clock::time_point{}, path});
  }
  if (found.size() <= kept) return {};
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.at != b.at ? a.at > b.at : a.path > b.path;
  });
  std::vector<std::filesystem::path> beyond;
  for (std::size_t i = kept; i < found.size(); ++i) beyond.push_back(std::move(found[i].path));
  return beyond;
}

}  // namespace brisvane
