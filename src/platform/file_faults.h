// Test seams of the file services: injected failures, and a stand-in for the running image.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.h"
#include "platform/disk_space.h"

namespace brisvane {

// The file services a test can make fail.
enum class FileOperation {
  Rename,  // rename_replace
  Delete,  // delete_file, delete_empty_directory
  Copy,    // copy_file_to
  Create,  // create_new_file, try_lock_file
  Write,   // File::create
  Link,    // link_file
  // volume_space: the free-space query (GetDiskFreeSpaceExW, statvfs); fails the call.
  MeasureSpace,
  // volume_space: the queries that tell the volume apart (its serial number or name, its
  // device); the call goes on as for a drive that has no volume information.
  DescribeVolume,
};

struct FileFault {
  FileOperation operation = FileOperation::Rename;
  // The 1-based call, counted from arming, that fails first; `failures` calls in a row fail.
  int first_call = 1;
  int failures = 1;
  // The failing calls return system_error(error_code), the same text a real failure has.
  int error_code = 5;
  // When set, only calls naming this path (either path of a rename or copy) are counted.
  std::optional<std::filesystem::path> path;
  // With `path`: calls naming any path at or below it count too.
  bool below = false;
};

// Arms `fault` for the life of the object. Several faults may be armed at once; each counts
// its own calls. For tests only: the program never arms one.
class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFault fault);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;

  // The calls this fault has counted so far (failed or not).
  int calls() const;

 private:
  int id_;
};

// While alive, is_running_image treats the file that `path` names now (its identity, so a
// later rename keeps it) as this process's own image. For tests only.
class ScopedRunningImage {
 public:
  explicit ScopedRunningImage(const std::filesystem::path& path);
  ~ScopedRunningImage();
  ScopedRunningImage(const ScopedRunningImage&) = delete;
  ScopedRunningImage& operator=(const ScopedRunningImage&) = delete;
};

// While alive, volume_space reports every folder at or below `folder` (compared as written,
// after lexical normalisation) as lying on a volume of its own: shown as `folder`, with
// `free_bytes` free and an identity no real volume has. Real failures still come first: the
// folder must exist. The innermost armed folder wins. For tests only.
class ScopedFreeSpace {
 public:
  ScopedFreeSpace(const std::filesystem::path& folder, std::uint64_t free_bytes);
  ~ScopedFreeSpace();
  ScopedFreeSpace(const ScopedFreeSpace&) = delete;
  ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;

 private:
  int id_;
};

// While alive, `observer` is called with the path of each file opened for reading
// (File::open_read, File::open_read_held, MappedFile::open_read by path), right after the
// open succeeded: a test plays the program that swaps a file between two reads of it. One at
// a time. For tests only.
class ScopedOpenObserver {
 public:
  explicit ScopedOpenObserver(std::function<void(const std::filesystem::path&)> observer);
  ~ScopedOpenObserver();
  ScopedOpenObserver(const ScopedOpenObserver&) = delete;
  ScopedOpenObserver& operator=(const ScopedOpenObserver&) = delete;
};

namespace file_faults_detail {
extern std::atomic<bool> armed;
extern std::atomic<bool> open_observed;
void notify_open(const std::filesystem::path& path);
extern std::atomic<bool> free_space_armed;
void apply_free_space(const std::filesystem::path& folder, VolumeSpace& space);
Status take(FileOperation operation, const std::filesystem::path& path,
            const std::filesystem::path& other);
}  // namespace file_faults_detail

// Called first by each file service: the injected failure of this call, or success. Costs one
// relaxed load while nothing is armed.
inline Status injected_file_fault(FileOperation operation, const std::filesystem::path& path,
                                  const std::filesystem::path& other = {}) {
  if (!file_faults_detail::armed.load(std::memory_order_relaxed)) return {};
  return file_faults_detail::take(operation, path, other);
}

// Called by each open of a file for reading, once it has succeeded. Costs one relaxed load
// while no observer is set.
inline void observe_file_open(const std::filesystem::path& path) {
  if (file_faults_detail::open_observed.load(std::memory_order_relaxed)) file_faults_detail::notify_open(path);
}

// Called by volume_space with what the system reported: replaces it when a ScopedFreeSpace
// covers `folder`. Costs one relaxed load while none is armed.
inline VolumeSpace injected_volume_space(const std::filesystem::path& folder, VolumeSpace space) {
  if (file_faults_detail::free_space_armed.load(std::memory_order_relaxed)) {
    file_faults_detail::apply_free_space(folder, space);
  }
  return space;
}

}  // namespace brisvane
