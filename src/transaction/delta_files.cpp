// Rebuilding the files a delta package does not carry whole, from the installed app.
#include "transaction/delta_files.h"

#include <optional>
#include <unordered_map>

#include "base/app_paths.h"
#include "base/relative_path.h"
#include "delta/zstd_patch.h"
#include "intake/delta_validation.h"
#include "intake/manifest_reader.h"
#include "platform/file_mapping.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "zip/zip_format.h"

namespace brisvane {
namespace {

// Each inventory entry by its path key, so that every delta entry finds its file at once.
std::unordered_map<std::string, const ManifestFile*> inventory_by_key(const UpdateManifest& manifest) {
  std::unordered_map<std::string, const ManifestFile*> files;
  files.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) files.emplace(path_key(file.path), &file);
  return files;
}

// The patch's bytes inside the mapped package.
Result<std::span<const char>> patch_bytes(const MappedFile& package, const ZipEntry& entry, const std::string& name) {
  const std::span<const char> bytes = package.bytes();
  constexpr std::uint16_t ENCRYPTED = 0x0001;
  if (entry.method != ZIP_METHOD_STORED || (entry.flags & ENCRYPTED) != 0 || entry.compressed_size != entry.uncompressed_size ||
      entry.data_offset > bytes.size() || entry.compressed_size > bytes.size() - entry.data_offset) {
    return make_error("a patch must be stored uncompressed: " + name);
  }
  return bytes.subspan(static_cast<std::size_t>(entry.data_offset), static_cast<std::size_t>(entry.compressed_size));
}

Status rebuild_patched(const std::filesystem::path& base_path, std::span<const char> patch, const ManifestFile& file,
                       const std::filesystem::path& target) {
  ASSIGN_OR_RETURN(MappedFile base, MappedFile::open_read(base_path));
  ASSIGN_OR_RETURN(MappedFile rebuilt, MappedFile::create(target, file.size));
  if (Status applied = apply_patch(patch, base.bytes(), rebuilt.writable()); !applied) {
    return prefix_error("cannot rebuild " + file.path + ": ", applied.error());
  }
  // Flushed through the mapping that wrote it where the volume is not flushed in one call
  // later: a scanner may hold the new file with read sharing only once it is closed.
  if (!volume_flush_available()) {
    Status flushed;
    run_with_heartbeat([&] { flushed = rebuilt.flush(); });
    if (!flushed) return prefix_error("cannot flush " + path_to_text(target) + ": ", flushed.error());
  }
  RETURN_IF_ERROR(rebuilt.close());
  RETURN_IF_ERROR(base.close());
  // The new file is made as a new file is; it keeps the installed file's permission bits (a
  // program stays executable) where the system has them.
  ASSIGN_OR_RETURN(const std::optional<std::uint32_t> mode, permission_bits(base_path));
  if (mode) RETURN_IF_ERROR(set_permissions(target, *mode & 0777));
  return {};
}

}  // namespace

Status rebuild_delta_files(const UpdateManifest& manifest, const PackageCandidate& package_file,
                           const std::vector<ZipEntry>& patches, const std::filesystem::path& installed_root,
                           const std::filesystem::path& payload, const ExtractionHooks& hooks,
                           bool stage_unchanged) {
  AppPaths installed(installed_root);
  const auto inventory = inventory_by_key(manifest);
  std::optional<MappedFile> package;
  for (std::size_t i = 0; i < manifest.delta.size(); ++i) {
    if (stop_requested(hooks)) return make_error("interrupted");
    const DeltaFile& entry = manifest.delta[i];
    if (entry.source == DELTA_UNCHANGED && !stage_unchanged) continue;
    const auto listed = inventory.find(path_key(entry.path));
    if (listed == inventory.end()) return make_error("delta entry is not in the file inventory: " + entry.path);
    const ManifestFile* file = listed->second;
    const std::filesystem::path target = join_relative(payload, to_relative_path(file->path));
    RETURN_IF_ERROR(create_folders(target.parent_path()));
    const std::filesystem::path source = installed.resolve(entry.path);
    if (entry.source == DELTA_UNCHANGED) {
      RETURN_IF_ERROR(copy_file_to(source, target));
    } else {
      if (!package) {
        // The patches are read from the bytes the package was proved by, never by its name.
        ASSIGN_OR_RETURN(MappedFile mapped, map_package_file(package_file));
        package.emplace(std::move(mapped));
      }
      ASSIGN_OR_RETURN(const std::span<const char> patch, patch_bytes(*package, patches[i], entry.patch.value_or("")));
      RETURN_IF_ERROR(rebuild_patched(source, patch, *file, target));
    }
    if (hooks.bytes_written) hooks.bytes_written(file->size);
    if (hooks.file_written) hooks.file_written();
  }
  return {};
}

}  // namespace brisvane
