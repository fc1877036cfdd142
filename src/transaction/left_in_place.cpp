// The record of the files an update leaves where they are, beside its backup.
#include "transaction/left_in_place.h"

#include <utility>

#include "base/atomic_write.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "base/text_file.h"
#include "intake/delta_validation.h"
#include "intake/manifest_reader.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

LeftInPlace::LeftInPlace(std::vector<std::string> paths) : paths_(std::move(paths)) {
  keys_.reserve(paths_.size());
  for (const std::string& path : paths_) keys_.insert(path_key(path));
}

bool LeftInPlace::contains(std::string_view relative_text) const {
  return !keys_.empty() && keys_.contains(path_key(relative_text));
}

LeftInPlace left_in_place_by(const UpdateManifest& manifest) { return LeftInPlace(unchanged_files(manifest)); }

std::filesystem::path left_in_place_record(const std::filesystem::path& backup_dir) {
  return backup_dir.parent_path() / path_from_text(path_to_text(backup_dir.filename()) + "-left-in-place.txt");
}

Status write_left_in_place(const std::filesystem::path& backup_dir, const LeftInPlace& files) {
  const std::filesystem::path record = left_in_place_record(backup_dir);
  if (files.empty()) return remove_path(record);
  std::string text;
  for (const std::string& path : files.paths()) text += path + "\n";
  return replace_file_durably(record, text);
}

Result<LeftInPlace> read_left_in_place(const std::filesystem::path& backup_dir) {
  const std::filesystem::path record = left_in_place_record(backup_dir);
  if (!path_exists(record)) return LeftInPlace{};
  const std::string failed = "cannot read the list of files left in place " + path_to_text(record) + ": ";
  // The paths come from a manifest, which holds them and more.
  Result<std::string> text = read_utf8_file_at_most(record, MAX_MANIFEST_SIZE);
  if (!text) return prefix_error(failed, text.error());
  std::vector<std::string> paths;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (Status safe = check_relative_path(line, /*allow_dot=*/false); !safe) return prefix_error(failed, safe.error());
    paths.emplace_back(line);
  }
  return LeftInPlace(std::move(paths));
}

}  // namespace brisvane
