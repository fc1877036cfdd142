// Test seams of the file services: injected failures, and a stand-in for the running image.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace brisvane {

// The file services a test can make fail.
enum class FileOperation {
  Rename,  // rename_replace
  Delete,  // delete_file, delete_empty_directory
  Copy,    // copy_file_to
  Create,  // create_new_file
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

namespace file_faults_detail {
extern std::atomic<bool> armed;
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

}  // namespace brisvane
