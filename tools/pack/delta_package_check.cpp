// Checking a delta package on its own, without the installed app its files are rebuilt from.
#include "pack/delta_package_check.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/digest.h"
#include "base/relative_path.h"
#include "pack/interrupt.h"
#include "platform/sha256.h"
#include "transaction/package_layout.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"

namespace brisvane {
namespace {

// Reads an entry to its end (the reader checks its CRC-32), hashing what it reads.
Result<std::string> read_through(const ZipArchive& archive, const ZipEntry& entry, std::vector<char>& buffer,
                                 ProgressMeter& progress) {
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  Sha256 sha;
  for (;;) {
    if (interrupt_requested()) return make_error("interrupted");
    ASSIGN_OR_RETURN(const std::size_t count, stream.read(buffer));
    if (count == 0) break;
    sha.update(std::string_view(buffer.data(), count));
    progress.add_bytes(count);
  }
  return to_hex(sha.finish());
}

}  // namespace

Result<ExtractionReport> check_delta_package(const PackageCandidate& candidate, ProgressMeter& progress) {
  const UpdateManifest& manifest = candidate.manifest;
  ASSIGN_OR_RETURN(const ZipArchive archive, ZipArchive::open(candidate.zip_path));
  PackageLayout layout(candidate);

  std::unordered_set<std::string> rebuilt;
  for (const DeltaFile& file : manifest.delta) rebuilt.insert(path_key(file.path));
  std::uint64_t total = 0;
  for (const ManifestFile& file : manifest.files) {
    if (!rebuilt.contains(path_key(file.path))) total += file.size;
  }
  progress.start("reading", total, layout.carried_count());

  ExtractionReport report;
  std::vector<char> buffer(1 << 20);
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    if (interrupt_requested()) return make_error("interrupted");
    ASSIGN_OR_RETURN(const ZipEntry entry, archive.entry(index));
    ++report.methods[method_name(entry.method)];
    ASSIGN_OR_RETURN(const EntryPlace place, layout.place(entry));
    if (place.kind == EntryPlace::Kind::Skipped) continue;
    ASSIGN_OR_RETURN(const std::string digest, read_through(archive, entry, buffer, progress));
    if (place.kind == EntryPlace::Kind::Patch) continue;
    const ManifestFile& file = manifest.files[place.index];
    if (!same_digest(digest, file.sha256)) return make_error("payload SHA-256 mismatch: " + file.path);
    progress.add_file();
  }
  RETURN_IF_ERROR(layout.check_complete());
  report.payload_bytes = total;
  return report;
}

}  // namespace brisvane
