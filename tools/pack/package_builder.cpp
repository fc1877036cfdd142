// Building an update package from a folder: manifest, ZIP and checksum sidecar.
#include "pack/package_builder.h"

#include <chrono>
#include <memory>
#include <span>

#include "base/digest.h"
#include "base/path_ops.h"
#include "base/relative_path.h"
#include "base/text_file.h"
#include "intake/app_marker.h"
#include "intake/delta_validation.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "intake/package_check.h"
#include "pack/delta_planner.h"
#include "pack/dropped_files.h"
#include "pack/interrupt.h"
#include "pack/parallel_compression.h"
#include "pack/signing_key.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "records/preserved_paths.h"
#include "signature/file_hash.h"

namespace brisvane {

namespace {

// Removes the temporary files of a build unless they were moved into place.
class TemporaryFiles {
 public:
  ~TemporaryFiles() {
    for (const auto& path : paths_) (void)remove_path(path);
  }
  void add(const std::filesystem::path& path) { paths_.push_back(path); }
  void keep_all() { paths_.clear(); }

 private:
  std::vector<std::filesystem::path> paths_;
};

Result<std::optional<ProductMarker>> read_folder_marker(const std::filesystem::path& source) {
  const std::filesystem::path path = source / std::string(APP_MARKER_FILE_NAME);
  const std::string shown = path_to_text(path);
  auto text = read_utf8_file(path);
  if (!text && text.error().kind == ErrorKind::NotFound) return std::optional<ProductMarker>();
  if (!text) return make_error("cannot read " + shown + ": " + text.error().message);
  auto marker = parse_product_marker(*text);
  if (!marker) return make_error(shown + ": " + marker.error().message);
  return std::optional<ProductMarker>(std::move(*marker));
}

// Whether `inner` is `outer` or lies below it, compared piece by piece.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// A package written into the folder it packs would be scanned into the next build.
Status check_output_location(const std::filesystem::path& source, const std::filesystem::path& output) {
  if (is_folder(output)) return make_error("cannot write " + path_to_text(output) + ": it is a folder");
  // The sidecar and the signature replace what is there (an unsigned build removes an earlier
  // signature); a folder of such a name (and what it holds) is not ours.
  for (const std::string_view suffix : PACKAGE_COMPANION_SUFFIXES) {
    const std::filesystem::path companion = with_suffix(output, suffix);
    if (is_folder(companion)) return make_error("cannot write " + path_to_text(companion) + ": it is a folder");
  }
  std::filesystem::path folder = output.parent_path();
  if (folder.empty()) folder = ".";
  auto canonical_folder = canonical_path(folder);
  if (!canonical_folder) {
    return make_error("cannot write " + path_to_text(output) + ": " + canonical_folder.error().message);
  }
  ASSIGN_OR_RETURN(const std::filesystem::path canonical_source, canonical_path(source));
  if (is_within(*canonical_folder, canonical_source)) {
    return make_error("the package would be written inside the folder being packed: " + path_to_text(output));
  }
  return {};
}

// A file the build puts beside (or as) the package: its temporary file, or none where this
// build has no such file and an earlier one is only removed.
struct Placement {
  std::optional<std::filesystem::path> temp;
  std::filesystem::path path;
  std::string_view what;  // "package", "sidecar", "signature"
};

// Moves the new package and its companions into place as one change: the previous files,
// when there are any, are first set aside under "{name}.previous{temp_suffix}", and put back
// should any later step fail, so that a failed build leaves them as they were. A sidecar or
// signature of an earlier build never sits beside the new package: the agent would quarantine
// the package for the mismatch. The previous package goes aside first and the new one comes
// last, so no package is ever seen without its own companions. Only a file (or a link) is set
// aside, never a folder. `files` begins with the package.
Status place_package(const std::vector<Placement>& files, const std::string& temp_suffix) {
  struct SetAside {
    std::filesystem::path path;
    std::filesystem::path aside;
    bool moved = false;
  };
  std::vector<SetAside> previous;
  for (const Placement& file : files) {
    previous.push_back({file.path, with_suffix(file.path, ".previous" + temp_suffix)});
  }
  std::vector<std::filesystem::path> placed;
  // Undoes what was done so far: the new files go, the previous ones come back.
  const auto restore = [&] {
    for (const std::filesystem::path& path : placed) (void)delete_file(path);
    for (SetAside& entry : previous) {
      if (entry.moved) (void)rename_replace(entry.aside, entry.path);
    }
  };
  for (SetAside& entry : previous) {
    if (!file_status(entry.path, /*follow_links=*/false)) continue;
    if (Status moved = rename_replace(entry.path, entry.aside); !moved) {
      restore();
      return make_error("cannot replace " + path_to_text(entry.path) + ": " + moved.error().message);
    }
    entry.moved = true;
  }
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (!file->temp) continue;
    if (Status moved = rename_replace(*file->temp, file->path); !moved) {
      restore();
      return make_error("cannot move the " + std::string(file->what) + " into place at " + path_to_text(file->path) +
                        ": " + moved.error().message);
    }
    placed.push_back(file->path);
  }
  for (const SetAside& entry : previous) {
    if (entry.moved) (void)delete_file(entry.aside);
  }
  return {};
}

// The finished package's digests from one read: the SHA-256 of its sidecar and, for a
// signature, its BLAKE2b-512.
struct PackageDigests {
  std::string sha256;
  std::optional<FileHash> blake2b;
};

Result<PackageDigests> digest_package(const std::filesystem::path& zip, bool for_signature) {
  ASSIGN_OR_RETURN(File file, File::open_read(zip));
  // Not zero-filled: every byte hashed has just been read into it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(DIGEST_BUFFER_SIZE);
  Sha256 sha256;
  std::optional<FileHasher> hasher;
  if (for_signature) hasher.emplace();
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t count, file.read(std::span<char>(buffer.get(), DIGEST_BUFFER_SIZE)));
    if (count == 0) break;
    const std::string_view bytes(buffer.get(), count);
    sha256.update(bytes);
    if (hasher) hasher->update(bytes);
    heartbeat();
  }
  PackageDigests digests;
  digests.sha256 = to_hex(sha256.finish());
  if (hasher) digests.blake2b = hasher->finish();
  return digests;
}

std::string join_entry(const RelativePath& folder, std::string_view name) {
  std::string text;
  for (const std::string& piece : folder) text += piece + "/";
  return text + std::string(name);
}

constexpr std::string_view PATCH_FOLDER = ".brisvane-patches";

// The patches' folder beside update-info.json: the first name under which no payload file
// lies, so that no patch entry is taken for a payload file.
Result<std::string> choose_patch_folder(const UpdateManifest& manifest) {
  std::vector<std::string> keys;
  keys.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) {
    keys.push_back(path_key(manifest.payload_root == "." ? file.path : manifest.payload_root + "/" + file.path));
  }
  for (int n = 1; n <= 9; ++n) {
    const std::string folder = std::string(PATCH_FOLDER) + (n == 1 ? "" : "-" + std::to_string(n));
    const std::string key = path_key(folder);
    const bool taken = std::any_of(keys.begin(), keys.end(), [&](const std::string& payload) {
      return payload == key || (payload.size() > key.size() && payload.starts_with(key) && payload[key.size()] == '/');
    });
    if (!taken) return folder;
  }
  return make_error("no folder for the patches: the payload has files under " + std::string(PATCH_FOLDER) + " and " +
                    std::string(PATCH_FOLDER) + "-2 to -9");
}

// The files `earlier` installed that the manifest no longer lists join its delete list.
void add_dropped_files(UpdateManifest& manifest, const BaseRelease& earlier) {
  manifest.delete_paths = merge_delete_paths(manifest.delete_paths, dropped_files(earlier.paths(), manifest));
}

// Reads a patch back for the ZIP writer, keeping its own error apart from the writer's.
struct PatchSource {
  CompressedSpill& spill;
  std::optional<Error> error;
  ZipByteSource source() {
    return [this](std::span<char> out) -> Result<std::size_t> {
      auto count = spill.read(out);
      if (!count) error = count.error();
      return count;
    };
  }
};

}  // namespace

std::string sidecar_text(std::string_view sha256, const std::filesystem::path& package) {
  return std::string(sha256) + "  " + path_to_text(package.filename()) + "\n";
}

ZipDosTime to_zip_time(std::uint64_t seconds) {
  using namespace std::chrono;
  const sys_seconds when{std::chrono::seconds{static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ull << 40))}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  const int year = static_cast<int>(date.year());
  if (year < 1980) return ZipDosTime{};
  if (year > 2107) return ZipDosTime{2107, 12, 31, 23, 59, 58};
  return ZipDosTime{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(static_cast<unsigned>(date.month())),
                    static_cast<std::uint8_t>(static_cast<unsigned>(date.day())),
                    static_cast<std::uint8_t>(time.hours().count()), static_cast<std::uint8_t>(time.minutes().count()),
                    static_cast<std::uint8_t>(time.seconds().count())};
}

Result<BuildSummary> build_package(const BuildRequest& request, ProgressMeter& progress) {
  const std::filesystem::path& output = request.output;
  const std::string shown_output = path_to_text(output);
  if (!is_folder(request.source)) return make_error("not a folder: " + path_to_text(request.source));
  RETURN_IF_ERROR(check_output_location(request.source, output));
  if (!request.zip_folder.empty()) RETURN_IF_ERROR(check_relative_path(request.zip_folder, /*allow_dot=*/true));

  ASSIGN_OR_RETURN(const std::optional<ProductMarker> folder_marker, read_folder_marker(request.source));
  ASSIGN_OR_RETURN(const std::uint64_t now, build_time_seconds());
  if (request.base && !request.previous.empty()) return make_error(std::string(BASE_AND_PREVIOUS));
  ASSIGN_OR_RETURN(UpdateManifest manifest, resolve_manifest(request.fields, folder_marker, now));
  ASSIGN_OR_RETURN(const std::vector<SourceFile> files, scan_source_tree(request.source));
  manifest.files = inventory_of(files);
  manifest.delete_paths = merge_delete_paths(manifest.delete_paths, {});
  RETURN_IF_ERROR(check_no_manifest_name(manifest.files));
  RETURN_IF_ERROR(check_manifest_alone(manifest));
  RETURN_IF_ERROR(check_packaged_marker(request.source, manifest));
  RETURN_IF_ERROR(check_manifest_size(format_update_manifest(manifest)));

  // Entry names as the agent will read them back: the manifest folder, then the payload root.
  const RelativePath manifest_folder = to_relative_path(request.zip_folder);
  RelativePath payload_prefix = manifest_folder;
  if (manifest.payload_root != ".") {
    for (std::string& piece : to_relative_path(manifest.payload_root)) payload_prefix.push_back(std::move(piece));
  }

  std::vector<ZipDosTime> times(files.size());
  if (request.keep_file_times) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto written = last_written_at(files[i].full);
      if (!written) return make_error("cannot read " + path_to_text(files[i].full) + ": " + written.error().message);
      times[i] = to_zip_time(epoch_seconds(*written));
    }
  }

  TemporaryFiles temporaries;
  const std::string temp_suffix = ".tmp-" + std::to_string(current_pid());
  const std::filesystem::path zip_temp = with_suffix(output, temp_suffix);
  temporaries.add(zip_temp);
  auto created = ZipWriter::create(zip_temp);
  if (!created) return make_error("cannot write " + path_to_text(zip_temp) + ": " + created.error().message);
  ZipWriter writer = std::move(*created);
  auto write_failed = [&](const Error& error) {
    return make_error("cannot write " + path_to_text(zip_temp) + ": " + error.message);
  };

  std::uint64_t payload_bytes = 0;
  for (const SourceFile& file : files) payload_bytes += file.size;

  // A previous release is needed only for the files it has and this one drops; its
  // extraction, for a package, is removed before the next one is loaded.
  for (const std::filesystem::path& earlier : request.previous) {
    ASSIGN_OR_RETURN(const BaseRelease previous,
                     load_base_release(BaseSource{earlier, std::nullopt}, progress, "previous release"));
    add_dropped_files(manifest, previous);
    // The agent installed from that release validates the package against its marker.
    RETURN_IF_ERROR(validate_manifest(manifest, previous.marker));
  }
  if (!request.previous.empty()) RETURN_IF_ERROR(check_manifest_size(format_update_manifest(manifest)));

  // A delta first compares every file with the base's and makes the patches; the files it
  // takes unchanged from the installed app are neither compressed nor written.
  std::optional<BaseRelease> base;
  std::vector<FilePlan> plans(files.size());
  std::optional<DeltaSummary> delta;
  if (request.base) {
    ASSIGN_OR_RETURN(BaseRelease loaded, load_base_release(*request.base, progress));
    base.emplace(std::move(loaded));
    delta.emplace();
    delta->base = base->base;
    manifest.format_version = DELTA_FORMAT_VERSION;
    manifest.base = base->base;
    add_dropped_files(manifest, *base);
    // The agent installed from the base validates the delta against the base's marker.
    RETURN_IF_ERROR(validate_manifest(manifest, base->marker));
    RETURN_IF_ERROR(check_manifest_size(format_update_manifest(manifest)));
    ASSIGN_OR_RETURN(delta->patch_folder, choose_patch_folder(manifest));

    const PreservedPaths preserved(manifest.preserve);
    const std::string updater_key = path_key(manifest.updater_exe);
    std::vector<PlanInput> inputs(files.size());
    std::uint64_t compared_bytes = 0;
    std::size_t compared_files = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string key = path_key(files[i].path);
      inputs[i].file = &files[i];
      inputs[i].base = base->find(files[i].path);
      inputs[i].may_use_base = key != updater_key && !preserved.covers(key);
      if (inputs[i].base != nullptr && inputs[i].may_use_base) {
        compared_bytes += files[i].size + (inputs[i].base->sha256 ? 0 : inputs[i].base->file.size);
        ++compared_files;
      }
    }
    progress.start("comparing", compared_bytes, compared_files);
    PlanSettings plan_settings;
    plan_settings.workers = default_compression_workers();
    plan_settings.patch_level = delta_patch_level(request.method, request.level);
    plan_settings.scratch = zip_temp;
    ASSIGN_OR_RETURN(plans, plan_delta(inputs, plan_settings, [&](std::uint64_t bytes) { progress.add_bytes(bytes); }));
    progress.finish();
  }

  std::uint64_t packed_bytes = 0;
  std::size_t packed_files = 0;
  std::vector<CompressionInput> inputs;
  inputs.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (plans[i].kind == FilePlan::Kind::Unchanged) continue;
    const SourceFile& file = files[i];
    inputs.push_back(CompressionInput{file.full, file.size, join_entry(payload_prefix, file.path)});
    packed_bytes += file.size;
    ++packed_files;
  }
  progress.start("packing", packed_bytes, packed_files);
  CompressionSettings settings;
  settings.method = request.method;
  settings.level = request.level;
  settings.workers = default_compression_workers();
  settings.window = 2 * settings.workers;
  settings.archive = zip_temp;
  ParallelCompressor compressor(std::move(inputs), std::move(settings));
  const auto add_progress = [&progress](std::uint64_t bytes) { progress.add_bytes(bytes); };

  std::vector<std::size_t> patched;  // inventory positions of the patched files, in order
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SourceFile& file = files[i];
    FilePlan& plan = plans[i];
    if (plan.kind == FilePlan::Kind::Unchanged) {
      manifest.files[i].sha256 = plan.sha256;
      manifest.delta.push_back({file.path, std::string(DELTA_UNCHANGED), plan.base_sha256, std::nullopt});
      ++delta->unchanged;
      delta->unchanged_bytes += file.size;
      continue;
    }
    ASSIGN_OR_RETURN(CompressedFile compressed, compressor.next(add_progress));
    manifest.files[i].sha256 = compressed.sha256;
    if (plan.kind == FilePlan::Kind::Patchable) {
      // The patch was made from the bytes read then; the file must still hold them.
      if (!same_digest(plan.sha256, compressed.sha256)) {
        return make_error(path_to_text(file.full) + " changed while it was being packed");
      }
      if (plan.patch_size < compressed.data.compressed_size) {
        const std::string patch_name = delta->patch_folder + "/" + std::to_string(patched.size());
        manifest.delta.push_back({file.path, std::string(DELTA_PATCHED), plan.base_sha256, patch_name});
        patched.push_back(i);
        ++delta->patched;
        delta->patched_bytes += file.size;
        delta->patch_bytes += plan.patch_size;
        progress.add_file();
        continue;
      }
      plan.patch.reset();  // carried whole: its patch is not needed
    }
    if (delta) {
      ++delta->whole;
      delta->whole_bytes += file.size;
    }
    std::optional<Error> source_error;
    ZipByteSource source = [&](std::span<char> out) -> Result<std::size_t> {
      auto count = compressed.bytes->read(out);
      if (!count) source_error = count.error();
      return count;
    };
    ZipFileOptions options;
    options.method = request.method;
    options.level = request.level;
    options.unix_mode = file.unix_mode;
    options.modified = times[i];
    options.size_hint = file.size;
    if (Status added = writer.add_precompressed_file(join_entry(payload_prefix, file.path), source, compressed.data,
                                                     options);
        !added) {
      if (source_error) return std::unexpected(*source_error);
      return write_failed(added.error());
    }
    progress.add_file();
  }

  // The patches follow the payload, stored: the agent applies them from the package's bytes.
  for (std::size_t n = 0; n < patched.size(); ++n) {
    FilePlan& plan = plans[patched[n]];
    PatchSource patch{*plan.patch, std::nullopt};
    ZipFileOptions options;
    options.method = ZipMethod::Stored;
    options.unix_mode = 0644;
    if (request.keep_file_times) options.modified = to_zip_time(now);
    options.size_hint = plan.patch_size;
    if (Status added = writer.add_file(join_entry(manifest_folder, delta->patch_folder + "/" + std::to_string(n)),
                                       patch.source(), options);
        !added) {
      if (patch.error) return std::unexpected(*patch.error);
      return write_failed(added.error());
    }
    plan.patch.reset();
  }

  // The digests are real now; the agent's rules are applied once more to exactly what is written.
  if (base) {
    RETURN_IF_ERROR(validate_manifest(manifest, base->marker));
  } else {
    RETURN_IF_ERROR(check_manifest_alone(manifest));
  }
  const std::string manifest_text = format_update_manifest(manifest);
  RETURN_IF_ERROR(check_manifest_size(manifest_text));
  ZipFileOptions manifest_options;
  manifest_options.method = request.method;
  manifest_options.level = request.level;
  manifest_options.unix_mode = 0644;
  if (request.keep_file_times) manifest_options.modified = to_zip_time(now);
  if (Status added = writer.add_file(join_entry(manifest_folder, MANIFEST_FILE_NAME), manifest_text, manifest_options);
      !added) {
    return write_failed(added.error());
  }
  if (Status finished = writer.finish(); !finished) return write_failed(finished.error());
  progress.finish();

  ASSIGN_OR_RETURN(const PackageDigests digests, digest_package(zip_temp, request.signing_key.has_value()));
  const std::string& package_sha256 = digests.sha256;
  // The package is measured through a handle closed at once: on Windows a file that is still
  // open keeps its name taken after it is deleted, which a restore below must reuse.
  std::uint64_t size = 0;
  {
    auto package_file = File::open_read(zip_temp);
    if (!package_file) return write_failed(package_file.error());
    ASSIGN_OR_RETURN(size, package_file->size());
  }

  const std::filesystem::path sidecar = with_suffix(output, ".sha256");
  const std::filesystem::path sidecar_temp = with_suffix(sidecar, temp_suffix);
  temporaries.add(sidecar_temp);
  if (Status written = write_file(sidecar_temp, sidecar_text(package_sha256, output)); !written) {
    return make_error("cannot write " + path_to_text(sidecar_temp) + ": " + written.error().message);
  }

  const std::filesystem::path signature = with_suffix(output, SIGNATURE_SUFFIX);
  std::optional<std::filesystem::path> signature_temp;
  if (request.signing_key) {
    // Dated as the package is, so that equal builds give equal signatures.
    const std::uint64_t dated = manifest.created_at ? parse_iso8601_utc(*manifest.created_at).value_or(now) : now;
    const SignatureFile signed_file =
        sign_file_hash(*request.signing_key, *digests.blake2b, "signature from brisvane-pack secret key",
                       request.trusted_comment.value_or(default_trusted_comment(dated, output)));
    signature_temp = with_suffix(signature, temp_suffix);
    temporaries.add(*signature_temp);
    if (Status written = write_file(*signature_temp, format_signature_file(signed_file)); !written) {
      return make_error("cannot write " + path_to_text(*signature_temp) + ": " + written.error().message);
    }
  }
  if (interrupt_requested()) return make_error("interrupted");

  const std::vector<Placement> placements = {
      {zip_temp, output, "package"}, {sidecar_temp, sidecar, "sidecar"}, {signature_temp, signature, "signature"}};
  RETURN_IF_ERROR(place_package(placements, temp_suffix));
  temporaries.keep_all();

  BuildSummary summary;
  summary.manifest = std::move(manifest);
  summary.package = output;
  summary.sidecar = sidecar;
  summary.package_size = size;
  summary.package_sha256 = package_sha256;
  summary.payload_bytes = payload_bytes;
  summary.delta = std::move(delta);
  if (request.signing_key) {
    summary.signature = signature;
    summary.signing_key_id = request.signing_key->public_key.id;
  }
  return summary;
}

}  // namespace brisvane
