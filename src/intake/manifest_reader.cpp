// Reading update-info.json out of a package, with the package's structure and names checked.
#include "intake/manifest_reader.h"

#include <optional>

#include "text/unicode.h"
#include "zip/zip_reader.h"

namespace brisvane {


Result<PackageCandidate> read_package_manifest(const std::filesystem::path& zip_path) {
  ASSIGN_OR_RETURN(ZipArchive archive, ZipArchive::open(zip_path));
  std::optional<PackageCandidate> found;
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    ASSIGN_OR_RETURN(ZipEntry entry, archive.entry(index));
    std::optional<RelativePath> path = zip_entry_path(entry.raw_name);
    if (!path) return make_error("unsafe ZIP path: " + entry.name);
    if (!equals_ignoring_ascii_case(path->back(), MANIFEST_FILE_NAME)) continue;
    if (found) return make_error("the ZIP contains more than one update-info.json");
    if (entry.uncompressed_size > MAX_MANIFEST_SIZE) {
      return make_error("update-info.json is too large");
    }
    ASSIGN_OR_RETURN(std::string content, archive.read_entry(entry));
    ASSIGN_OR_RETURN(UpdateManifest manifest, parse_update_manifest(content));
    found = PackageCandidate{std::move(manifest), zip_path, std::move(*path)};
  }
  if (!found) return make_error("the ZIP does not contain update-info.json");
  return std::move(*found);
}

}  // namespace brisvane
