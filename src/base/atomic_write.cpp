// Replacing a small file through a temporary sibling, so readers never see half a file.
#include "base/atomic_write.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace brisvane {
namespace {

std::string temporary_suffix() { return ".tmp-" + std::to_string(current_pid()); }

// Renames over one target at once fail on Windows ("Access denied", os error 5) for all but
// one of them, so the concurrent form takes its turn for the rename alone.
std::mutex& rename_turn() {
  static std::mutex turn;
  return turn;
}

Status replace_through_temporary(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                 std::string_view bytes, bool durable, bool concurrent = false) {
  // The rename replaces the target itself: deleting it first would leave no file at all to a
  // crash in between.
  Status done = durable ? write_file_durably(temporary, bytes) : write_file(temporary, bytes);
  if (done) {
    std::unique_lock<std::mutex> turn(rename_turn(), std::defer_lock);
    if (concurrent) turn.lock();
    done = rename_replace(temporary, target);
  }
  if (!done) {
    (void)delete_file(temporary);
    return done;
  }
  if (durable) return flush_folder(target.parent_path());
  return {};
}

}  // namespace

Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  return replace_through_temporary(target, with_suffix(target, temporary_suffix()), bytes, false);
}

Status replace_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  return replace_through_temporary(target, with_suffix(target, temporary_suffix()), bytes, true);
}

Status replace_file_contents_concurrently(const std::filesystem::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> writes{0};
  const std::uint64_t number = writes.fetch_add(1, std::memory_order_relaxed);
  return replace_through_temporary(target, with_suffix(target, temporary_suffix() + "-" + std::to_string(number)),
                                   bytes, false, /*concurrent=*/true);
}

}  // namespace brisvane
