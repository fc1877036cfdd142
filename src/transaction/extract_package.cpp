// Staging extraction: unpacking the chosen package into the workspace and proving it exact.
#include "transaction/extract_package.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/relative_path.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "transaction/delta_files.h"
#include "transaction/extract_writer.h"
#include "transaction/left_in_place.h"
#include "transaction/package_layout.h"
#include "zip/zip_reader.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// The file-type bits of an st_mode value, and the type of a regular file.
constexpr std::uint32_t MODE_TYPE_MASK = 0170000;
constexpr std::uint32_t MODE_REGULAR = 0100000;


// The permission bits a Unix-made regular entry's file gets (a no-op on Windows): setuid,
// setgid and sticky bits are dropped, and the owner keeps read and write access, so the file
// can be proved now and replaced by a later update. Nothing for other entries.
std::optional<std::uint32_t> permissions_of(const ZipEntry& entry) {
  if (!entry.unix_mode) return std::nullopt;
  const std::uint32_t type = *entry.unix_mode & MODE_TYPE_MASK;
  if (type != 0 && type != MODE_REGULAR) return std::nullopt;
  return (*entry.unix_mode & 0777) | 0600;
}

// Decodes the entry's content into pieces of the writer's ring and hands each over, filled as
// far as the entry reaches: a whole entry is decoded into one piece of its declared size in one
// call, a larger one in steps. The writer makes the file at `destination` and writes it
// meanwhile. When decoding fails, the bytes decoded before the fault are still handed over, so
// the file holds what a reader that wrote each block at once would have written.
Status write_entry(const ZipArchive& archive, const ZipEntry& entry, std::size_t index, fs::path destination,
                   ExtractWriter& writer, const ExtractionHooks& hooks) {
  RETURN_IF_ERROR(writer.begin_file(index, std::move(destination), permissions_of(entry)));
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  std::uint64_t handed = 0;
  for (bool more = true; more;) {
    // The declared size only sizes the piece; the stream holds the data to it.
    const std::uint64_t declared_rest = entry.uncompressed_size - std::min(handed, entry.uncompressed_size);
    ASSIGN_OR_RETURN(const std::span<char> buffer,
                     writer.buffer(static_cast<std::size_t>(
                         std::min<std::uint64_t>(declared_rest, ExtractWriter::BUFFER_SIZE))));
    std::size_t filled = 0;
    Status decoded;
    while (filled < buffer.size()) {
      if (stop_requested(hooks)) {
        decoded = make_error("interrupted");
        break;
      }
      auto count = stream.read(buffer.subspan(filled));
      if (!count) {
        decoded = std::unexpected(count.error());
        break;
      }
      if (*count == 0) {
        more = false;
        break;
      }
      filled += *count;
      heartbeat();
    }
    writer.write(filled);
    handed += filled;
    if (filled > 0 && hooks.bytes_written) hooks.bytes_written(filled);
    RETURN_IF_ERROR(decoded);
  }
  writer.end_file();
  return {};
}

// Places every entry of the archive and hands each payload file to the writer; records the
// patches of a delta package in `patches`.
Status write_entries(const ZipArchive& archive, PackageLayout& layout, const UpdateManifest& manifest,
                     const fs::path& prefix_folder, std::vector<ZipEntry>& patches, ExtractWriter& writer,
                     const ExtractionHooks& hooks) {
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    if (stop_requested(hooks)) return make_error("interrupted");
    ASSIGN_OR_RETURN(const ZipEntry entry, archive.entry(index));
    if (hooks.entry_read) hooks.entry_read(entry);
    ASSIGN_OR_RETURN(const EntryPlace place, layout.place(entry));
    if (place.kind == EntryPlace::Kind::Skipped) continue;
    if (place.kind == EntryPlace::Kind::Patch) {
      patches[place.index] = entry;
      continue;
    }
    const ManifestFile& file = manifest.files[place.index];
    RETURN_IF_ERROR(write_entry(archive, entry, place.index, join_relative(prefix_folder, to_relative_path(file.path)),
                                writer, hooks));
    if (hooks.file_written) hooks.file_written();
  }
  return {};
}

}  // namespace

Result<fs::path> extract_package(const PackageCandidate& candidate, const ProductMarker& marker,
                                 const fs::path& extract_dir, const fs::path& installed_root) {
  RETURN_IF_ERROR(validate_manifest(candidate.manifest, marker));
  return extract_validated_package(candidate, extract_dir, ExtractionHooks{}, installed_root,
                                   UnchangedFiles::LeftInPlace);
}

Result<fs::path> extract_validated_package(const PackageCandidate& candidate, const fs::path& extract_dir,
                                           const ExtractionHooks& hooks, const fs::path& installed_root,
                                           UnchangedFiles unchanged) {
  const UpdateManifest& manifest = candidate.manifest;
  ASSIGN_OR_RETURN(const ZipArchive archive, open_package_archive(candidate));

  if (!manifest.delta.empty() && installed_root.empty()) {
    return make_error("a delta package needs the installed app it applies to");
  }
  PackageLayout layout(candidate);
  std::vector<ZipEntry> patches(manifest.delta.size());

  // Every file lands under the prefix as the entry spells it, and below it as the manifest
  // spells the listed path: on a case-sensitive file system the proof then finds each file
  // where the manifest says, as Windows would.
  const fs::path prefix_folder = join_relative(extract_dir, layout.payload_prefix());
  ExtractWriter writer(manifest.files.size());
  const Status extracted = write_entries(archive, layout, manifest, prefix_folder, patches, writer, hooks);
  // A failure of the writer comes first: it concerns bytes handed over before the extraction
  // stopped, as a failure of writing them at once would have.
  RETURN_IF_ERROR(writer.finish());
  RETURN_IF_ERROR(extracted);
  RETURN_IF_ERROR(layout.check_complete());

  // The payload folder is the prefix's folder: the manifest folder, then the payloadRoot.
  const fs::path& payload = prefix_folder;
  if (!manifest.delta.empty()) {
    // A rebuilt file that lands on an extracted one (a name the file system takes for the
    // same) replaces bytes the writer has hashed.
    for (const DeltaFile& file : manifest.delta) {
      if (file_status(join_relative(payload, to_relative_path(file.path)), /*follow_links=*/false)) {
        writer.forget_digests();
      }
    }
    RETURN_IF_ERROR(create_folders(payload));
    RETURN_IF_ERROR(rebuild_delta_files(manifest, candidate, patches, installed_root, payload, hooks,
                                        unchanged == UnchangedFiles::Staged));
  }
  if (!is_folder(payload)) return make_error("payloadRoot does not exist: " + path_to_text(payload));

  const LeftInPlace left = unchanged == UnchangedFiles::LeftInPlace ? left_in_place_by(manifest) : LeftInPlace{};
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (stop_requested(hooks)) return make_error("interrupted");
    const ManifestFile& file = manifest.files[i];
    if (left.contains(file.path)) continue;
    const fs::path target = join_relative(payload, to_relative_path(file.path));
    auto status = file_status(target);
    if (!status) return make_error("missing payload file " + file.path + ": " + status.error().message);
    if (!status->is_regular || status->size != file.size) {
      return make_error("payload file size mismatch: " + file.path);
    }
    // A file the writer wrote is proved by the digest of the bytes it wrote; a rebuilt one (or
    // any, once a file was written over) is read back.
    const std::optional<std::string>& written = writer.digest(i);
    ASSIGN_OR_RETURN(const std::string digest, written ? Result<std::string>(*written) : file_sha256(target));
    if (!same_digest(digest, file.sha256)) return make_error("payload SHA-256 mismatch: " + file.path);
  }
  return payload;
}

}  // namespace brisvane
