// Staging extraction: unpacking the chosen package into the workspace and proving it exact.
#include "transaction/extract_package.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
#include "transaction/left_in_place.h"
#include "transaction/package_layout.h"
#include "zip/zip_reader.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// The file-type bits of an st_mode value, and the type of a regular file.
constexpr std::uint32_t MODE_TYPE_MASK = 0170000;
constexpr std::uint32_t MODE_REGULAR = 0100000;


// Computes the SHA-256 of each written file on a thread of its own while the next entries are
// extracted. The file is read back from disk after it has been closed, exactly as the proof
// would read it later, so the digest is the one of the file written. Without a thread (the
// system refused one) nothing is hashed here and the proof hashes every file itself.
class BackgroundHasher {
 public:
  explicit BackgroundHasher(std::size_t file_count) : digests_(file_count) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }

  ~BackgroundHasher() {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    join();
  }

  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Queues the file listed at `index` of the inventory.
  void add(std::size_t index, fs::path path) {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      queue_.emplace_back(index, std::move(path));
    }
    wake_.notify_one();
  }

  // Waits until every queued file has been hashed; digest() may be read afterwards.
  void finish() { join(); }

  // Drops every digest: a file may change after it was hashed.
  void discard() { discarded_ = true; }

  // The digest of the file listed at `index`, when it was hashed here and is still valid.
  const std::optional<Result<std::string>>& digest(std::size_t index) const {
    static const std::optional<Result<std::string>> none;
    return discarded_ ? none : digests_[index];
  }

 private:
  void join() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
    // The files left to hash can take seconds; the progress window must keep answering.
    run_with_heartbeat([this] { thread_.join(); });
  }

  void run() {
    for (;;) {
      std::pair<std::size_t, fs::path> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return abandoned_ || closed_ || !queue_.empty(); });
        if (abandoned_ || queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Each index is queued at most once and read only after join(), so no lock is needed.
      digests_[job.first] = file_sha256(job.second);
    }
  }

  std::vector<std::optional<Result<std::string>>> digests_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::size_t, fs::path>> queue_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool discarded_ = false;  // touched only by the extracting thread
  std::thread thread_;
};

// Streams the entry's content into a new file at `destination` through `buffer`, then gives
// the file the permission bits of a Unix-made entry (a no-op on Windows). setuid, setgid and
// sticky bits are dropped; the owner keeps read and write access, so the file can be proved
// now and replaced by a later update. `made_folder` is the folder the previous file went to:
// packages list a folder's files together, so its ancestors are made (and looked up) once.
Status write_entry(const ZipArchive& archive, const ZipEntry& entry, const fs::path& destination,
                   std::vector<char>& buffer, fs::path& made_folder, const ExtractionHooks& hooks) {
  if (fs::path folder = destination.parent_path(); folder != made_folder) {
    RETURN_IF_ERROR(create_folders(folder));
    made_folder = std::move(folder);
  }
  ASSIGN_OR_RETURN(File file, File::create(destination));
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  for (;;) {
    if (stop_requested(hooks)) return make_error("interrupted");
    ASSIGN_OR_RETURN(const std::size_t count, stream.read(buffer));
    if (count == 0) break;
    RETURN_IF_ERROR(file.write_all(std::string_view(buffer.data(), count)));
    if (hooks.bytes_written) hooks.bytes_written(count);
    heartbeat();
  }
  RETURN_IF_ERROR(file.close());
  if (entry.unix_mode) {
    const std::uint32_t type = *entry.unix_mode & MODE_TYPE_MASK;
    if (type == 0 || type == MODE_REGULAR) {
      RETURN_IF_ERROR(set_permissions(destination, (*entry.unix_mode & 0777) | 0600));
    }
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
  BackgroundHasher hasher(manifest.files.size());
  std::vector<char> buffer(EXTRACT_BUFFER_SIZE);
  fs::path made_folder;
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
    fs::path destination = join_relative(prefix_folder, to_relative_path(file.path));
    // Keys are unique, so a destination that already exists is an earlier file under a name
    // that the file system takes for the same one (its case rules differ from the keys'). The
    // earlier digest would then describe content that is about to be replaced.
    if (file_status(destination, /*follow_links=*/false)) hasher.discard();
    RETURN_IF_ERROR(write_entry(archive, entry, destination, buffer, made_folder, hooks));
    if (hooks.file_written) hooks.file_written();
    hasher.add(place.index, std::move(destination));
  }
  RETURN_IF_ERROR(layout.check_complete());

  // The payload folder is the prefix's folder: the manifest folder, then the payloadRoot.
  const fs::path& payload = prefix_folder;
  if (!manifest.delta.empty()) {
    RETURN_IF_ERROR(create_folders(payload));
    RETURN_IF_ERROR(rebuild_delta_files(manifest, candidate, patches, installed_root, payload, hooks,
                                        unchanged == UnchangedFiles::Staged));
  }
  if (!is_folder(payload)) return make_error("payloadRoot does not exist: " + path_to_text(payload));

  const LeftInPlace left = unchanged == UnchangedFiles::LeftInPlace ? left_in_place_by(manifest) : LeftInPlace{};
  hasher.finish();
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (stop_requested(hooks)) return make_error("interrupted");
    const ManifestFile& file = manifest.files[i];
    if (left.contains(file.path)) continue;
    const fs::path target = join_relative(payload, to_relative_path(file.path));
    auto status = file_status(target);
    if (!status) return make_error("missing payload file " + file.path + ": " + status.error().message);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(target, error);
    if (!status->is_regular || error || size != file.size) {
      return make_error("payload file size mismatch: " + file.path);
    }
    const std::optional<Result<std::string>>& hashed = hasher.digest(i);
    ASSIGN_OR_RETURN(const std::string digest, hashed ? *hashed : file_sha256(target));
    if (!same_digest(digest, file.sha256)) return make_error("payload SHA-256 mismatch: " + file.path);
  }
  return payload;
}

}  // namespace brisvane
