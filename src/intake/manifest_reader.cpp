// Reading update-info.json out of a package, with the package's structure and names checked.
#include "intake/manifest_reader.h"

#include <optional>

#include "text/unicode.h"

namespace brisvane {

Result<PackageCandidate> read_package_manifest(const std::filesystem::path& zip_path) {
  ASSIGN_OR_RETURN(File file, File::open_read(zip_path));
  return read_package_manifest(std::make_shared<File>(std::move(file)), zip_path);
}

Result<ZipArchive> open_package_archive(const PackageCandidate& candidate) {
  if (!candidate.bytes) return ZipArchive::open(candidate.zip_path);
  ASSIGN_OR_RETURN(std::shared_ptr<ZipSource> source, make_file_source(candidate.bytes));
  return ZipArchive::open_source(std::move(source));
}

Result<MappedFile> map_package_file(const PackageCandidate& candidate) {
  if (!candidate.bytes) return MappedFile::open_read(candidate.zip_path);
  return MappedFile::open_read(*candidate.bytes);
}

Result<PackageCandidate> read_package_manifest(std::shared_ptr<File> file, const std::filesystem::path& zip_path) {
  ASSIGN_OR_RETURN(std::shared_ptr<ZipSource> source, make_file_source(file));
  ASSIGN_OR_RETURN(ZipArchive archive, ZipArchive::open_source(std::move(source)));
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
    found = PackageCandidate{std::move(manifest), zip_path, std::move(*path), file};
  }
  if (!found) return make_error("the ZIP does not contain update-info.json");
  return std::move(*found);
}

}  // namespace brisvane
