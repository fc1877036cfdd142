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
#include "records/json_reader.h"
#include "records/json_writer.h"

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
  return backup_dir.parent_path() / path_from_text(path_to_text(backup_dir.filename()) + "-left-in-place.json");
}

Status write_left_in_place(const std::filesystem::path& backup_dir, const LeftInPlace& files) {
  const std::filesystem::path record = left_in_place_record(backup_dir);
  if (files.empty()) return remove_path(record);
  // A JSON array of strings: any character a path may hold is written safely.
  JsonPrettyWriter writer;
  writer.begin_array();
  for (const std::string& path : files.paths()) writer.string_value(path);
  writer.end_array();
  return replace_file_durably(record, writer.text());
}

Result<LeftInPlace> read_left_in_place(const std::filesystem::path& backup_dir) {
  const std::filesystem::path record = left_in_place_record(backup_dir);
  if (!path_exists(record)) return LeftInPlace{};
  const std::string failed = "cannot read the list of files left in place " + path_to_text(record) + ": ";
  // The paths come from a manifest, which holds them and more.
  Result<std::string> text = read_utf8_file_at_most(record, MAX_MANIFEST_SIZE);
  if (!text) return prefix_error(failed, text.error());
  std::vector<std::string> paths;
  JsonReader reader(*text);
  const JsonResult<void> read = [&]() -> JsonResult<void> {
    RETURN_IF_ERROR(reader.begin_list());
    JsonResult<void> body = [&]() -> JsonResult<void> {
      bool first = true;
      for (;;) {
        ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
        if (!more) return {};
        ASSIGN_OR_RETURN(std::string path, reader.read_string());
        paths.push_back(std::move(path));
      }
    }();
    RETURN_IF_ERROR(reader.end_container(JsonShape::kArray, std::move(body)));
    return reader.end_input();
  }();
  if (!read) return prefix_error(failed, reader.to_error(read.error()));
  for (const std::string& path : paths) {
    if (Status safe = check_relative_path(path, /*allow_dot=*/false); !safe) return prefix_error(failed, safe.error());
  }
  return LeftInPlace(std::move(paths));
}

}  // namespace brisvane
