// The backup of an update: second names of the kept files, folders ready for the displaced
// ones, and the record of what the app root held.
#include "transaction/backup.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/app_paths.h"
#include "base/atomic_write.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "intake/delta_validation.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/held_folder.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/preserved_paths.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// One folder still to walk. Folders wait on an explicit stack rather than the call stack, so
// a deep tree cannot exhaust it.
struct PendingFolder {
  fs::path source;
  fs::path relative;       // below the app root, as spelt there
  std::string text;        // the same, pieces joined by "/"
  bool displaced = false;  // a folder above it is moved aside whole
};

// The top folder has an empty text, so its entries get their bare name and no leading "/": "" and
// "bin" give "bin", then "bin" and "a.dll" give "bin/a.dll".
std::string joined(const std::string& parent, const fs::path& name) {
  return parent.empty() ? path_to_text(name) : parent + "/" + path_to_text(name);
}

std::int64_t written_ns(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Keeps the kind of the original error while rewording its message, so a caller can still tell a
// full volume from other failures.
Error named(std::string_view what, const fs::path& path, const Error& error) {
  return Error{std::string(what) + " " + path_to_text(path) + ": " + error.message, error.kind};
}

// The record, one line per entry, the path last as a JSON string:
//   "D {mode or -} {path}"  a folder
//   "M {path}"              a file the update displaces
//   "K {size} {written} {sha256 or -} {path}"  a file it keeps (a second name in the backup)
//   "C {size} {written} {sha256 or -} {path}"  the same, kept as a copy
class RecordWriter {
 public:
  // The mode is written in decimal, not octal: permission bits 0755 appear as "D 493 ...". A
  // folder whose mode could not be read gets "-", which parse_line turns back into an empty mode.
  void folder(const std::string& path, std::optional<std::uint32_t> mode) {
    text_ += "D ";
    text_ += mode ? std::to_string(*mode) : "-";
    finish(path);
  }
  void displaced(const std::string& path) {
    text_ += "M";
    finish(path);
  }
  // The fields stand in the order in which parse_line takes them, so the two must change together.
  void kept(const BackupRecord::Kept& file) {
    text_ += std::string(file.copied ? "C " : "K ") + std::to_string(file.size) + " " + std::to_string(file.written_ns) + " " +
             (file.sha256 ? *file.sha256 : std::string("-"));
    finish(file.path);
  }
  const std::string& text() const { return text_; }

 private:
  // Every entry ends here, which puts the space before the path. Quoting the path as a JSON string
  // escapes a line break inside a name, so one entry stays on one line and read_backup_record can
  // split at '\n'.
  void finish(const std::string& path) {
    text_ += ' ';
    text_ += json_quote(path);
    text_ += '\n';
  }
  std::string text_;
};

// Creates the backup's folders below `backup_dir` as needed, each once.
class BackupFolders {
 public:
  explicit BackupFolders(fs::path backup_dir) : backup_dir_(std::move(backup_dir)) {}
  // An empty path means the backup folder itself, which take_backup has already created. A folder
  // is remembered only after its creation succeeded.
  Status ensure(const fs::path& relative) {
    if (relative.empty() || made_.contains(relative.native())) return {};
    const fs::path folder = backup_dir_ / relative;
    if (Status created = create_folders(folder); !created) {
      return std::unexpected(named("cannot create the folder", folder, created.error()));
    }
    made_.insert(relative.native());
    return {};
  }

 private:
  fs::path backup_dir_;
  std::unordered_set<fs::path::string_type> made_;
};

}  // namespace

BackupScope BackupScope::of(const UpdateManifest& manifest) {
  BackupScope scope;
  const PreservedPaths preserved(manifest.preserve);
  std::unordered_set<std::string> unchanged;
  for (const std::string& path : unchanged_files(manifest)) unchanged.insert(path_key(path));
  for (const ManifestFile& file : manifest.files) {
    const std::string key = path_key(file.path);
    if (unchanged.contains(key)) {
      scope.know_digest(file.path, file.sha256);
    } else if (!preserved.covers(key)) {
      scope.displace(file.path);
      const RelativePath pieces = to_relative_path(file.path);
      std::string folder;
      // Marks each folder above the installed file but not the file itself: "bin/x/a.dll" marks
      // "bin" and "bin/x". These marks count only where a file stands at that path; an existing
      // folder stays, and its contents are judged one by one.
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        folder += (i == 0 ? "" : "/") + pieces[i];
        scope.displace_file_at(folder);
      }
    }
  }
  // A delete path that names a folder takes the whole tree with it, because take_backup hands the
  // displaced flag down to everything below.
  for (const std::string& path : manifest.delete_paths) scope.displace(path);
  return scope;
}

void BackupScope::displace(std::string_view path) { displaced_.insert(path_key(path)); }

void BackupScope::displace_file_at(std::string_view path) { displaced_files_.insert(path_key(path)); }

void BackupScope::know_digest(std::string_view path, std::string sha256) {
  digests_.insert_or_assign(path_key(path), std::move(sha256));
}

// Returns null when no digest is known. The pointer refers to the string inside the scope, so a
// caller that outlives the scope must copy it, as take_backup does into the record.
const std::string* BackupScope::digest_of(std::string_view key) const {
  auto found = digests_.find(std::string(key));
  return found == digests_.end() ? nullptr : &found->second;
}

// BackupScope always compares by path_key, but the record must tell apart names that the file
// system tells apart: where case matters, "Readme" and "README" are two entries here.
std::string record_key(std::string_view relative_text) {
  return file_names_ignore_case() ? path_key(relative_text) : std::string(relative_text);
}

// A folder named "backup" has its record in "backup.record" next to it. Being outside the folder,
// the record has to be removed separately, and it cannot collide with a file that is backed up.
fs::path backup_record_path(const fs::path& backup_dir) {
  return backup_dir.parent_path() / path_from_text(path_to_text(backup_dir.filename()) + ".record");
}

Status take_backup(const fs::path& app_dir, const fs::path& backup_dir, const BackupScope& scope) {
  RETURN_IF_ERROR(remove_path(backup_dir));
  // From here until the last step there is no record, so a walk that fails partway does not leave
  // one that looks like a finished backup.
  RETURN_IF_ERROR(remove_path(backup_record_path(backup_dir)));
  if (Status created = create_folders(backup_dir); !created) {
    return std::unexpected(named("cannot create the folder", backup_dir, created.error()));
  }
  RecordWriter record;
  BackupFolders folders(backup_dir);
  std::vector<PendingFolder> pending{{app_dir, {}, {}, false}};
  while (!pending.empty()) {
    // The folder is moved out before the loop below pushes more of them, since a push may
    // reallocate the vector and leave a reference into it dangling.
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    Result<std::vector<DirEntry>> entries = list_directory(folder.source);
    if (!entries) return std::unexpected(named("cannot list", folder.source, entries.error()));
    const bool top = folder.relative.empty();
    for (DirEntry& entry : *entries) {
      // Only the top level is filtered; an entry with such a name deeper in the tree is recorded
      // like any other.
      if (top && is_inbox_name(entry.name)) continue;
      const fs::path source = folder.source / entry.name;
      // Links are refused before the directory test, so the walk cannot follow one out of the app
      // root or around in a circle.
      if (entry.status.is_link) return make_error("symbolic links are not supported: " + path_to_text(source));
      // A FIFO or socket has no content to keep, and the restore leaves it where it is.
      if (entry.status.is_special) {
        append_log("[backup] skipped special file " + path_to_text(source));
        continue;
      }
      const fs::path relative = folder.relative / entry.name;
      std::string text = joined(folder.text, entry.name);
      // The apply moves a displaced entry aside into the backup folder of its parent.
      const std::string key = path_key(text);
      // An entry is displaced for one of three reasons: a folder above it is, its own path is, or
      // it is a file where the update needs a folder. If the update installs "data/new/a.txt", a
      // file "data/new" is displaced, while a folder "data/new" is not.
      const bool displaced = folder.displaced || scope.displaces(key) ||
                             (!entry.status.is_directory && scope.displaces_file_at(key));
      // Only the topmost displaced entry needs a place prepared, as what lies below travels inside
      // it.
      if (displaced && !folder.displaced) RETURN_IF_ERROR(folders.ensure(folder.relative));
      if (entry.status.is_directory) {
        // An unreadable mode does not fail the backup. The folder is recorded before its contents
        // are walked, which puts each parent ahead of its children, and before `text` is moved
        // away.
        Result<std::optional<std::uint32_t>> mode = permission_bits(source);
        record.folder(text, mode ? *mode : std::nullopt);
        pending.push_back(PendingFolder{source, relative, std::move(text), displaced});
        continue;
      }
      // Nothing is linked for a displaced file: the file itself will be moved into the backup.
      if (displaced) {
        record.displaced(text);
        continue;
      }
      BackupRecord::Kept kept{text, entry.size, 0, std::nullopt};
      Result<std::chrono::system_clock::time_point> written = last_written_at(source);
      if (!written) return std::unexpected(named("cannot examine", source, written.error()));
      kept.written_ns = written_ns(*written);
      if (const std::string* digest = scope.digest_of(key)) kept.sha256 = *digest;
      // Folders are created only for what goes into them, so an empty folder exists in the backup
      // solely as its "D" line.
      RETURN_IF_ERROR(folders.ensure(folder.relative));
      const fs::path second = backup_dir / relative;
      // Both names share one content, so a later write in place through the app root's name
      // changes the backup too. The recorded size, time and any digest state what the content was.
      if (Status linked = link_file(source, second); !linked) {
        // A volume without hard links (FAT): a copy, kept exactly as old.
        if (linked.error().kind == ErrorKind::NoSpace) return std::unexpected(named("cannot link", source, linked.error()));
        // Each step runs only if the one before it succeeded. The old time is set after copying,
        // since writing the content would change it, and before the flush.
        Status copied = copy_file_to(source, second);
        if (copied) copied = set_last_written_at(second, *written);
        if (copied) copied = flush_file(second);
        if (!copied) return std::unexpected(named("cannot copy", source, copied.error()));
        kept.copied = true;
      }
      record.kept(kept);
      heartbeat();
    }
  }
  // Written last, so the record appears only once every kept file has its second name or copy.
  return replace_file_durably(backup_record_path(backup_dir), record.text());
}

namespace {

// Reads "{number} " from the front of `rest`.
template <typename Number>
std::optional<Number> take_number(std::string_view& rest) {
  // Given `493 "bin"`, returns 493 and leaves `"bin"`. A number that is missing, too large for the
  // type or not followed by a space yields nothing and leaves `rest` as it was.
  Number value{};
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data() + rest.size() || *end != ' ') return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  return value;
}

std::optional<std::string_view> take_word(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return word;
}

// The path must be the whole remainder of the line, and it must pass the relative path check,
// because the record is read back from disk and its paths name places below the app root.
std::optional<std::string> take_path(std::string_view rest) {
  JsonReader reader(rest);
  JsonResult<std::string> path = reader.read_string();
  if (!path || !reader.end_input()) return std::nullopt;
  if (!check_relative_path(*path, /*allow_dot=*/false)) return std::nullopt;
  return std::move(*path);
}

bool parse_line(std::string_view line, BackupRecord& record) {
  if (line.size() < 2 || line[1] != ' ') return false;
  const char tag = line[0];
  std::string_view rest = line.substr(2);
  std::optional<std::string> path;
  if (tag == 'D') {
    std::optional<std::uint32_t> mode;
    if (rest.starts_with("- ")) {
      rest.remove_prefix(2);
    } else if (!(mode = take_number<std::uint32_t>(rest))) {
      return false;
    }
    if (!(path = take_path(rest))) return false;
    record.folders.push_back(BackupRecord::Folder{*path, mode});
  } else if (tag == 'M') {
    if (!(path = take_path(rest))) return false;
  } else if (tag == 'K' || tag == 'C') {
    BackupRecord::Kept kept;
    const std::optional<std::uint64_t> size = take_number<std::uint64_t>(rest);
    const std::optional<std::int64_t> written = take_number<std::int64_t>(rest);
    const std::optional<std::string_view> digest = take_word(rest);
    // A digest is either "-" or 64 characters, the length of a SHA-256 in hex. This also rejects
    // the empty word that two spaces in a row would produce.
    if (!size || !written || !digest || (*digest != "-" && digest->size() != 64)) return false;
    if (!(path = take_path(rest))) return false;
    kept = BackupRecord::Kept{*path, *size, *written, std::nullopt};
    if (*digest != "-") kept.sha256 = std::string(*digest);
    kept.copied = tag == 'C';
    record.kept.push_back(std::move(kept));
  } else {
    return false;
  }
  // All valid entries arrive here, so `entries` includes the displaced files, which appear in
  // neither `folders` nor `kept`.
  record.entries.insert(record_key(*path));
  return true;
}

}  // namespace

// One bad line fails the whole read, and the entries parsed so far are dropped. An empty record is
// valid and describes an app root that held nothing to record.
Result<BackupRecord> read_backup_record(const fs::path& backup_dir) {
  const fs::path path = backup_record_path(backup_dir);
  const std::string failed = "cannot read the backup record " + path_to_text(path_as_named(path)) + ": ";
  Result<std::string> text = read_file_at_most(path, MAX_BACKUP_RECORD_SIZE);
  if (!text) return prefix_error(failed, text.error());
  BackupRecord record;
  std::string_view rest = *text;
  std::size_t line_number = 0;
  while (!rest.empty()) {
    ++line_number;
    const std::size_t end = rest.find('\n');
    // The writer ends every entry with a line break, so text without one is the start of an entry
    // whose rest was lost.
    if (end == std::string_view::npos) return make_error(failed + "line " + std::to_string(line_number) + " is cut short");
    if (!parse_line(rest.substr(0, end), record)) {
      return make_error(failed + "line " + std::to_string(line_number) + " is not an entry");
    }
    rest.remove_prefix(end + 1);
  }
  return record;
}

}  // namespace brisvane
