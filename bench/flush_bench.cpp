// What making a copied tree durable costs: backup_app_files of a folder, then flush_tree of
// the copy (one volume flush on Linux), then the file-by-file flush that systems without a
// volume flush need (Windows), measured on the same copy.
//
// Usage: flush_bench APP_FOLDER WORK_FOLDER
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/path_ops.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "transaction/backup.h"
#include "transaction/durability.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Flushes every file and folder one by one, as where no volume flush exists.
bool flush_each(const std::filesystem::path& folder, std::size_t& files) {
  auto entries = brisvane::list_directory(folder);
  if (!entries) return false;
  for (const brisvane::DirEntry& entry : *entries) {
    const std::filesystem::path path = folder / entry.name;
    if (entry.status.is_directory) {
      if (!flush_each(path, files)) return false;
    } else if (!brisvane::flush_file(path)) {
      return false;
    } else {
      ++files;
    }
  }
  return brisvane::flush_folder(folder).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flush_bench APP_FOLDER WORK_FOLDER\n");
    return 2;
  }
  const std::filesystem::path app = argv[1];
  const std::filesystem::path copy = std::filesystem::path(argv[2]) / "flush-bench-backup";
  (void)brisvane::remove_path(copy);
  // Start from a clean page cache state for the copy's volume.
  (void)brisvane::flush_volume(argv[2]);

  Clock::time_point start = Clock::now();
  if (auto backup = brisvane::backup_app_files(app, copy); !backup) {
    std::fprintf(stderr, "backup failed: %s\n", backup.error().message.c_str());
    return 1;
  }
  const double backup_s = seconds_since(start);
  start = Clock::now();
  if (auto flushed = brisvane::flush_tree(copy, false); !flushed) {
    std::fprintf(stderr, "flush failed: %s\n", flushed.error().message.c_str());
    return 1;
  }
  const double tree_s = seconds_since(start);

  // Dirty the copy again, then flush it file by file.
  (void)brisvane::remove_path(copy);
  (void)brisvane::flush_volume(argv[2]);
  if (!brisvane::backup_app_files(app, copy)) return 1;
  std::size_t files = 0;
  start = Clock::now();
  if (!flush_each(copy, files)) return 1;
  const double each_s = seconds_since(start);
  (void)brisvane::remove_path(copy);

  std::printf("backup copy %.2f s; volume flush after it %.2f s (%.0f%% of the copy); "
              "file-by-file flush of %zu files %.2f s (%.0f%%)\n",
              backup_s, tree_s, 100.0 * tree_s / backup_s, files, each_s, 100.0 * each_s / backup_s);
  return 0;
}
