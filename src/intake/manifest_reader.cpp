// Reading update-info.json out of a package, with the package's structure and names checked.
#include "intake/manifest_reader.h"

#include <optional>

#include "zip/zip_reader.h"

namespace brisvane {
namespace {

bool is_manifest_name(std::string_view piece) {
  if (piece.size() != MANIFEST_FILE_NAME.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char a = piece[i];
    char b = MANIFEST_FILE_NAME[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Result<std::string> read_whole_entry(ZipArchive& archive, const ZipEntry& entry) {
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  std::string content;
  content.reserve(static_cast<std::size_t>(entry.uncompressed_size));
  char buffer[65536];
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t got, stream.read(buffer));
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

}  // namespace

Result<PackageCandidate> read_package_manifest(const std::filesystem::path& zip_path) {
  ASSIGN_OR_RETURN(ZipArchive archive, ZipArchive::open(zip_path));
  std::optional<PackageCandidate> found;
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    ASSIGN_OR_RETURN(ZipEntry entry, archive.entry(index));
    std::optional<RelativePath> path = zip_entry_path(entry.raw_name);
    if (!path) return make_error("unsafe ZIP path: " + entry.name);
    if (!is_manifest_name(path->back())) continue;
    if (found) return make_error("the ZIP contains more than one update-info.json");
    if (entry.uncompressed_size > MAX_MANIFEST_SIZE) {
      return make_error("update-info.json is too large");
    }
    ASSIGN_OR_RETURN(std::string content, read_whole_entry(archive, entry));
    ASSIGN_OR_RETURN(UpdateManifest manifest, parse_update_manifest(content));
    found = PackageCandidate{std::move(manifest), zip_path, std::move(*path)};
  }
  if (!found) return make_error("the ZIP does not contain update-info.json");
  return std::move(*found);
}

}  // namespace brisvane
