// Injected failures of the file services, and the stand-in for the running image.
#include "platform/file_faults.h"

#include "platform/held_folder.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"

namespace brisvane {

namespace {

// Pairs a fault with its own counter. `calls` counts only calls that match the fault's operation
// and path, and `id` lets the owning object find its entry again after others have been erased
// from the vector.
struct ArmedFault {
  int id = 0;
  FileFault fault;
  int calls = 0;
};

// `mutex` guards both the list and the counters inside it. Ids start at 1 and are not reused, so
// erasing one entry cannot make another object's id point at the wrong fault.
struct FaultTable {
  std::mutex mutex;
  std::vector<ArmedFault> faults;
  int next_id = 1;
};

// A function-local static is built on first use, so a fault armed during another file's static
// initialisation still finds a constructed table.
FaultTable& fault_table() {
  static FaultTable table;
  return table;
}

struct FreeSpaceStandIn {
  int id = 0;
  fs::path folder;  // lexically normal, without a trailing separator
  std::uint64_t free_bytes = 0;
};

struct FreeSpaceTable {
  std::mutex mutex;
  std::vector<FreeSpaceStandIn> stand_ins;
  int next_id = 1;
};

FreeSpaceTable& free_space_table() {
  static FreeSpaceTable table;
  return table;
}

// Brings folders to one spelling for element-wise comparison: "a/./b/" becomes "a/b". A bare root
// such as "/" also has an empty file name but no relative path, so it is left whole.
fs::path normal_folder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last element; drop it so prefixes compare.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// Number of elements of `prefix` when `path` equals it or lies below it, else nullopt.
std::optional<std::size_t> prefix_length(const fs::path& prefix, const fs::path& path) {
  // Compares whole path elements, not characters: "/a/b" is a prefix of "/a/b/c" with length 3
  // ("/", "a", "b"), but not of "/a/bc". Giving both end iterators stops the walk at the shorter
  // path.
  auto [prefix_end, path_end] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  if (prefix_end != prefix.end()) return std::nullopt;
  return static_cast<std::size_t>(std::distance(prefix.begin(), prefix.end()));
}

// Decides whether a call counts for `fault`. A fault without a path matches every call of its
// operation; otherwise either of the call's two paths is enough.
bool names(const FileFault& fault, const fs::path& path, const fs::path& other) {
  if (!fault.path) return true;
  const fs::path wanted = fault.below ? normal_folder(*fault.path) : fault.path->lexically_normal();
  auto matches = [&](const fs::path& named) {
    // One-path operations leave `other` empty, and that must not count as a named path.
    if (named.empty()) return false;
    const fs::path normal = path_as_named(named.lexically_normal());
    return fault.below ? prefix_length(wanted, normal).has_value() : normal == wanted;
  };
  return matches(path) || matches(other);
}

struct RunningImage {
  std::mutex mutex;
  std::optional<FileIdentity> stand_in;
};

RunningImage& running_image() {
  static RunningImage image;
  return image;
}

struct OpenObserver {
  std::mutex mutex;
  std::function<void(const fs::path&)> observer;
};

OpenObserver& open_observer() {
  static OpenObserver observer;
  return observer;
}

}  // namespace

namespace file_faults_detail {

std::atomic<bool> armed{false};
std::atomic<bool> open_observed{false};

void notify_open(const fs::path& path) {
  std::function<void(const fs::path&)> observer;
  {
    OpenObserver& table = open_observer();
    std::lock_guard<std::mutex> lock(table.mutex);
    observer = table.observer;
  }
  // Called unlocked: the observer may open files itself.
  if (observer) observer(path);
}

// Runs under the table's lock from start to end, so concurrent calls get distinct call numbers.
Status take(FileOperation operation, const fs::path& path, const fs::path& other) {
  FaultTable& table = fault_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::optional<int> failure;
  for (ArmedFault& armed_fault : table.faults) {
    const FileFault& fault = armed_fault.fault;
    if (fault.operation != operation || !names(fault, path, other)) continue;
    // Counting goes on even after an earlier fault has already decided to fail this call, so every
    // matching fault sees the same calls. When several would fail it, the one armed first supplies
    // the error code.
    int call = ++armed_fault.calls;
    // The failing range is half open: with first_call 2 and failures 2, calls 2 and 3 fail while 1
    // and 4 go through.
    if (!failure && call >= fault.first_call && call < fault.first_call + fault.failures) {
      failure = fault.error_code;
    }
  }
  if (failure) return std::unexpected(system_error(*failure));
  return {};
}

std::atomic<bool> free_space_armed{false};

void apply_free_space(const fs::path& folder, VolumeSpace& space) {
  FreeSpaceTable& table = free_space_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.stand_ins.empty()) return;
  const fs::path normal = normal_folder(path_as_named(folder));
  const FreeSpaceStandIn* chosen = nullptr;
  std::size_t chosen_length = 0;
  for (const FreeSpaceStandIn& stand_in : table.stand_ins) {
    std::optional<std::size_t> length = prefix_length(stand_in.folder, normal);
    // The longest prefix is the innermost folder: with "/a" and "/a/b" armed, "/a/b/c" takes
    // "/a/b" (3 elements against 2). The strict comparison lets the earlier of two equal folders
    // win.
    if (length && (chosen == nullptr || *length > chosen_length)) {
      chosen = &stand_in;
      chosen_length = *length;
    }
  }
  if (chosen == nullptr) return;
  space.free_bytes = chosen->free_bytes;
  // A kind of key of its own, which no real volume has.
  space.volume_key = "stand-in:" + std::to_string(chosen->id);
  space.display_name = path_to_text(chosen->folder);
}

}  // namespace file_faults_detail

// The entry and the flag change under one lock, so they agree whenever the lock is free. Relaxed
// order is enough because the flag only gates the slow path; the table itself is read under the
// mutex.
ScopedFileFault::ScopedFileFault(FileFault fault) {
  FaultTable& table = fault_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  id_ = table.next_id++;
  table.faults.push_back(ArmedFault{id_, std::move(fault), 0});
  file_faults_detail::armed.store(true, std::memory_order_relaxed);
}

ScopedFileFault::~ScopedFileFault() {
  FaultTable& table = fault_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::erase_if(table.faults, [this](const ArmedFault& armed_fault) { return armed_fault.id == id_; });
  // The flag stays up while any other fault is armed, so overlapping objects can end in any order.
  file_faults_detail::armed.store(!table.faults.empty(), std::memory_order_relaxed);
}

int ScopedFileFault::calls() const {
  FaultTable& table = fault_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = std::find_if(table.faults.begin(), table.faults.end(),
                            [this](const ArmedFault& armed_fault) { return armed_fault.id == id_; });
  return found == table.faults.end() ? 0 : found->calls;
}

// The folder is normalised once here, which gives the form that prefix_length expects for its
// prefix.
ScopedFreeSpace::ScopedFreeSpace(const fs::path& folder, std::uint64_t free_bytes) {
  FreeSpaceTable& table = free_space_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  id_ = table.next_id++;
  table.stand_ins.push_back(FreeSpaceStandIn{id_, normal_folder(folder), free_bytes});
  file_faults_detail::free_space_armed.store(true, std::memory_order_relaxed);
}

ScopedFreeSpace::~ScopedFreeSpace() {
  FreeSpaceTable& table = free_space_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::erase_if(table.stand_ins, [this](const FreeSpaceStandIn& stand_in) { return stand_in.id == id_; });
  file_faults_detail::free_space_armed.store(!table.stand_ins.empty(), std::memory_order_relaxed);
}

// There is a single slot: a second observer replaces the first, and destroying either object
// empties it.
ScopedOpenObserver::ScopedOpenObserver(std::function<void(const fs::path&)> observer) {
  OpenObserver& table = open_observer();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.observer = std::move(observer);
  file_faults_detail::open_observed.store(true, std::memory_order_relaxed);
}

// A notify_open that has already copied the observer may still call it after this returns, so
// whatever the observer captures must outlive opens running on other threads.
ScopedOpenObserver::~ScopedOpenObserver() {
  OpenObserver& table = open_observer();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.observer = nullptr;
  file_faults_detail::open_observed.store(false, std::memory_order_relaxed);
}

// Stores the identity and not the path. If it cannot be read, the slot is left empty and
// is_running_image falls back to the real executable.
ScopedRunningImage::ScopedRunningImage(const fs::path& path) {
  RunningImage& image = running_image();
  std::lock_guard<std::mutex> lock(image.mutex);
  Result<FileIdentity> identity = file_identity(path);
  image.stand_in = identity ? std::optional<FileIdentity>(*identity) : std::nullopt;
}

ScopedRunningImage::~ScopedRunningImage() {
  RunningImage& image = running_image();
  std::lock_guard<std::mutex> lock(image.mutex);
  image.stand_in.reset();
}

bool is_running_image(const fs::path& path) {
  // Windows keeps reporting the name the program was started under, even after the file was
  // renamed, so the identity is taken once, before anything is moved.
  static const std::optional<FileIdentity> own = []() -> std::optional<FileIdentity> {
    Result<FileIdentity> identity = file_identity(current_executable());
    if (!identity) return std::nullopt;
    return *identity;
  }();
  std::optional<FileIdentity> wanted = own;
  {
    RunningImage& image = running_image();
    std::lock_guard<std::mutex> lock(image.mutex);
    if (image.stand_in) wanted = image.stand_in;
  }
  if (!wanted) return false;
  Result<FileIdentity> identity = file_identity(path);
  // A path whose identity cannot be read, such as a missing file, yields false, not an error.
  return identity && *identity == *wanted;
}

}  // namespace brisvane
