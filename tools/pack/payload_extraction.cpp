// Unpacking a package's payload into a folder and proving it, by the agent's staging rules.
#include "pack/payload_extraction.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pack/interrupt.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/digest.h"
#include "records/relative_path.h"
#include "zip/zip_reader.h"

namespace brisvane {

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 1024 * 1024;

// Pieces joined with the system's own separator, as the agent names entries in its messages.
std::string native_text(const RelativePath& path) {
  std::string text;
  for (const std::string& piece : path) {
    if (!text.empty()) text += static_cast<char>(std::filesystem::path::preferred_separator);
    text += piece;
  }
  return text;
}

bool starts_with_pieces(const RelativePath& path, const RelativePath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Status copy_entry(const ZipArchive& archive, const ZipEntry& entry, const std::filesystem::path& destination,
                  std::vector<char>& buffer, ProgressMeter& progress) {
  RETURN_IF_ERROR(create_folders(destination.parent_path()));
  ASSIGN_OR_RETURN(File file, File::create(destination));
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  for (;;) {
    if (interrupt_requested()) return make_error("interrupted");
    ASSIGN_OR_RETURN(const std::size_t count, stream.read(buffer));
    if (count == 0) break;
    RETURN_IF_ERROR(file.write_all(std::string_view(buffer.data(), count)));
    progress.add_bytes(count);
  }
  return file.close();
}

// SHA-256 of every path, on as many threads as the machine has cores; each result is kept
// so that failures can be reported in inventory order.
std::vector<Result<std::string>> hash_all(const std::vector<std::filesystem::path>& paths) {
  std::vector<Result<std::string>> digests(paths.size(), make_error("not hashed"));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      if (interrupt_requested()) return;
      digests[i] = file_sha256(paths[i]);
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads && t < paths.size(); ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  return digests;
}

}  // namespace

std::string method_name(std::uint16_t method) {
  switch (method) {
    case ZIP_METHOD_STORED:
      return "stored";
    case ZIP_METHOD_DEFLATE:
      return "deflate";
    case ZIP_METHOD_BZIP2:
      return "bzip2";
    case ZIP_METHOD_ZSTD:
      return "zstd";
    default:
      return "method " + std::to_string(method);
  }
}

Result<ExtractionReport> extract_and_prove(const PackageCandidate& candidate, const std::filesystem::path& extract_dir,
                                           ProgressMeter& progress) {
  const UpdateManifest& manifest = candidate.manifest;
  ASSIGN_OR_RETURN(const ZipArchive archive, ZipArchive::open(candidate.zip_path));

  RelativePath manifest_folder = candidate.manifest_entry;
  if (!manifest_folder.empty()) manifest_folder.pop_back();
  RelativePath prefix = manifest_folder;
  if (manifest.payload_root != ".") {
    for (std::string& piece : to_relative_path(manifest.payload_root)) prefix.push_back(std::move(piece));
  }
  std::unordered_map<std::string, const ManifestFile*> inventory;
  inventory.reserve(manifest.files.size());
  std::uint64_t total_bytes = 0;
  for (const ManifestFile& file : manifest.files) {
    inventory.emplace(path_key(file.path), &file);
    total_bytes += file.size;
  }
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());

  ExtractionReport report;
  std::vector<char> buffer(COPY_BUFFER_SIZE);
  progress.start("extracting", total_bytes, manifest.files.size());
  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    ASSIGN_OR_RETURN(const ZipEntry entry, archive.entry(index));
    ++report.methods[method_name(entry.method)];
    const std::optional<RelativePath> path = zip_entry_path(entry.raw_name);
    if (!path) return make_error("unsafe ZIP path: " + entry.name);
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    if (*path == candidate.manifest_entry) continue;
    if (!starts_with_pieces(*path, prefix)) {
      return make_error("unexpected file outside payload: " + native_text(*path));
    }
    const RelativePath rest(path->begin() + static_cast<std::ptrdiff_t>(prefix.size()), path->end());
    const auto listed = inventory.find(path_key(relative_path_text(rest)));
    if (listed == inventory.end()) {
      return make_error("unexpected file not listed in update-info.json: " + native_text(*path));
    }
    if (!seen.insert(listed->first).second) return make_error("duplicate ZIP file: " + native_text(*path));
    if (entry.uncompressed_size != listed->second->size) {
      return make_error("size mismatch for " + listed->second->path);
    }
    RETURN_IF_ERROR(copy_entry(archive, entry, join_relative(extract_dir, *path), buffer, progress));
    progress.add_file();
  }
  progress.finish();
  if (seen.size() < manifest.files.size()) {
    return make_error("the ZIP is missing one or more files from update-info.json");
  }

  std::filesystem::path payload = join_relative(extract_dir, manifest_folder);
  if (manifest.payload_root != ".") payload = join_relative(payload, to_relative_path(manifest.payload_root));
  if (!is_folder(payload)) return make_error("payloadRoot does not exist: " + path_to_text(payload));

  std::vector<std::filesystem::path> targets;
  targets.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) targets.push_back(join_relative(payload, to_relative_path(file.path)));
  const std::vector<Result<std::string>> digests = hash_all(targets);
  if (interrupt_requested()) return make_error("interrupted");
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& file = manifest.files[i];
    auto status = file_status(targets[i]);
    if (!status) return make_error("missing payload file " + file.path + ": " + status.error().message);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(targets[i], error);
    if (!status->is_regular || error || size != file.size) {
      return make_error("payload file size mismatch: " + file.path);
    }
    if (!digests[i]) return std::unexpected(digests[i].error());
    if (!same_digest(*digests[i], file.sha256)) return make_error("payload SHA-256 mismatch: " + file.path);
    report.payload_bytes += file.size;
  }
  report.payload_folder = std::move(payload);
  return report;
}

}  // namespace brisvane
