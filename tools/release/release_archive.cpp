/*
 * Zips a list of named files into one archive with fixed options and writes its SHA-256 to a
 * sidecar beside it. The command line turns its arguments into entries and hands them to the
 * archive writer, which checks them before it changes anything on disk. From there the order
 * matters: an old sidecar goes first, the zip is built and hashed under a temporary name, that
 * file is renamed into place, and the new sidecar comes last. The first step that fails ends the
 * run with a message that names the path concerned.
 */
#include "release/release_archive.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/atomic_write.h"
#include "base/digest.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "pack/package_builder.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {
namespace {

constexpr std::string_view PROGRAM_NAME = "brisvane-release-zip";
constexpr std::string_view USAGE = "usage: brisvane-release-zip OUTPUT NAME=FILE...\n";

// Folds A to Z on the name's side alone, so the suffix here must stay lower case: "Setup.EXE"
// matches.
bool ends_with_exe(std::string_view name) {
  constexpr std::string_view suffix = ".exe";
  // A shorter name would put the start of the comparison before its first character.
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
}

Status check_entries(const std::vector<ReleaseEntry>& entries) {
  if (entries.empty()) return make_error("a release archive needs at least one entry");
  std::set<std::string> keys;
  for (const ReleaseEntry& entry : entries) {
    // The name must already be in its normal form, so the archive holds exactly what was asked.
    if (!check_relative_path(entry.name, /*allow_dot=*/false) ||
        relative_path_text(to_relative_path(entry.name)) != entry.name) {
      return make_error("release entry name is not a plain relative path: " + entry.name);
    }
    // The set holds path keys, not names, so two different spellings with one key count as a
    // duplicate.
    if (!keys.insert(path_key(entry.name)).second) return make_error("release entry named twice: " + entry.name);
    if (!is_file(entry.source)) {
      return make_error("release entry " + entry.name + ": " + path_to_text(entry.source) + " is not a file");
    }
  }
  return {};
}

// The writer is local, so it is destroyed before the caller hashes, renames or deletes the file.
Status write_archive(const std::filesystem::path& path, const std::vector<ReleaseEntry>& entries) {
  ASSIGN_OR_RETURN(ZipWriter writer, ZipWriter::create(path));
  for (const ReleaseEntry& entry : entries) {
    if (Status added = writer.add_file_from(entry.name, entry.source, release_entry_options(entry.name)); !added) {
      return make_error("cannot add " + path_to_text(entry.source) + " as " + entry.name + ": " +
                        added.error().message);
    }
  }
  // A zip's directory of entries stands at its end, so the archive is complete only once this
  // succeeds.
  return writer.finish();
}

}  // namespace

ZipFileOptions release_entry_options(std::string_view name) {
  ZipFileOptions options;
  options.method = ZipMethod::Deflate;
  options.level = 9;
  options.unix_mode = ends_with_exe(name) ? 0755 : 0644;
  options.modified = ZipDosTime{};
  return options;
}

Result<ReleaseEntry> parse_release_entry(std::string_view argument) {
  // Splits at the first "=", so "a=b=c" gives the name "a" and the file "b=c"; a name cannot hold
  // "=".
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == argument.size()) {
    return make_error("expected NAME=FILE: " + std::string(argument));
  }
  return ReleaseEntry{std::string(argument.substr(0, equals)), path_from_text(argument.substr(equals + 1))};
}

Result<ReleaseArchive> write_release_archive(const std::filesystem::path& output,
                                             const std::vector<ReleaseEntry>& entries) {
  RETURN_IF_ERROR(check_entries(entries));
  const std::string shown = path_to_text(output);
  if (is_folder(output)) return make_error("cannot write " + shown + ": it is a folder");

  // A sidecar from an earlier run must not outlive the archive it describes.
  const std::filesystem::path sidecar = with_suffix(output, ".sha256");
  if (is_folder(sidecar)) return make_error("cannot write " + path_to_text(sidecar) + ": it is a folder");
  // Looks at the sidecar itself, so a link whose target is gone is found and removed too.
  if (file_status(sidecar, /*follow_links=*/false)) {
    if (Status removed = delete_file(sidecar); !removed) {
      return make_error("cannot replace " + path_to_text(sidecar) + ": " + removed.error().message);
    }
  }

  // Lies in the output's own folder, so the later rename stays within one folder.
  const std::filesystem::path temp = with_suffix(output, ".partial");
  if (Status written = write_archive(temp, entries); !written) {
    (void)delete_file(temp);
    return make_error("cannot write " + shown + ": " + written.error().message);
  }
  // Hashing comes before the rename, so a failed read leaves an earlier archive at the output path
  // untouched.
  auto sha256 = file_sha256(temp);
  if (!sha256) {
    (void)delete_file(temp);
    return make_error("cannot read " + path_to_text(temp) + ": " + sha256.error().message);
  }
  if (Status moved = rename_replace(temp, output); !moved) {
    (void)delete_file(temp);
    return make_error("cannot move the archive into place at " + shown + ": " + moved.error().message);
  }
  // The text is built from the output path, not the temporary one, so it names the archive as
  // users see it.
  if (Status written = replace_file_contents(sidecar, sidecar_text(*sha256, output)); !written) {
    return make_error("cannot write " + path_to_text(sidecar) + ": " + written.error().message);
  }
  return ReleaseArchive{output, sidecar, std::move(*sha256)};
}

int run_release_zip_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args[0].empty()) {
    err << USAGE;
    return 2;
  }
  std::vector<ReleaseEntry> entries;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto entry = parse_release_entry(args[i]);
    if (!entry) {
      err << PROGRAM_NAME << ": " << entry.error().message << "\n" << USAGE;
      return 2;
    }
    // All arguments are parsed before writing starts, so a bad last one costs no work.
    entries.push_back(std::move(*entry));
  }
  auto written = write_release_archive(path_from_text(args[0]), entries);
  if (!written) {
    err << PROGRAM_NAME << ": " << written.error().message << "\n";
    return 1;
  }
  out << path_to_text(written->archive) << "\n" << written->sha256 << "  SHA-256\n";
  return 0;
}

}  // namespace brisvane
