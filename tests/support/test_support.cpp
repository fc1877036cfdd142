// Shared helpers for tests: temporary folders, environment overrides, small file helpers.
#include "support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/path_ops.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane::testing {

// Gives tests surroundings of their own: folders, environment variables, a small mount and a state
// folder, plus helpers for files, links and built programs. The scoped objects make their change
// in the constructor and take it back in the destructor, so nested ones must end in reverse order.
// Set-up that a test cannot do without prints the path and aborts, while what depends on the
// system or its rights reports false, so the test can decide.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // Process id, time and counter together keep names apart: two folders made in the same
  // millisecond still end in, say, "-0" and "-1".
  path_ = temp_directory() / ("brisvane-test-" + std::to_string(current_pid()) + "-" +
                              std::to_string(wall_clock_millis()) + "-" +
                              std::to_string(counter++));
  if (!create_folders(path_)) {
    std::cerr << "cannot create " << path_to_text(path_) << "\n";
    std::abort();
  }
  // Tests compare paths with what the system reports back, so start from the canonical form.
  if (auto canonical = canonical_path(path_)) path_ = *canonical;
}

TempDir::~TempDir() { (void)remove_path(path_); }

// `name_` is declared before `previous_`, so get_env reads the member that was just filled; the
// parameter `name` has been moved from by then.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  set_env(name_, value);
}

// A variable that was not set before has an empty `previous_`, which clears it again.
ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

void write_text(const std::filesystem::path& path, std::string_view content) {
  if (!create_folders(path.parent_path()) || !write_file(path, content)) {
    std::cerr << "cannot write " << path_to_text(path) << "\n";
    std::abort();
  }
}

bool extend_with_zeros(const std::filesystem::path& path, std::uint64_t size) {
  // Seeking past the end and writing one byte, rather than resizing: the Windows C
  // runtime refuses to resize a file beyond what it thinks the disk can hold.
  if (size == 0) return true;
  // Opening for both reading and writing neither creates the file nor cuts it, so it must exist
  // already.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  // For size 4096 this seeks to offset 4095, and the one byte written there makes the length 4096.
  file.seekp(static_cast<std::streamoff>(size - 1));
  file.put('\0');
  // Flushed before the state is read, so a write the disk refuses counts as a failure here.
  file.flush();
  return static_cast<bool>(file);
}

SmallTmpfs::SmallTmpfs(const std::filesystem::path& mount_point, std::string_view size) : mount_point_(mount_point) {
  if (!create_folders(mount_point)) return;
  const std::string command =
      "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + path_to_text(mount_point) + "' 2>/dev/null";
  mounted_ = std::system(command.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  // Unmounts only what this object mounted; after a failed mount the folder is left alone.
  if (mounted_) (void)std::system(("umount '" + path_to_text(mount_point_) + "'").c_str());
}

std::string read_text(const std::filesystem::path& path) {
  auto content = read_file(path);
  return content ? *content : std::string("<missing>");
}

bool running_on_windows() { return current_executable().extension() == ".exe"; }

bool running_under_wine() { return running_on_windows() && get_env("WINEPREFIX").has_value(); }

bool names_differ_by_case(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / "Case-Probe.tmp";
  write_text(probe, "");
  // Where case is ignored, the second spelling finds the probe and the result is false.
  const bool differ = !path_exists(folder / "case-probe.TMP");
  (void)delete_file(probe);
  return differ;
}

// All three are set because POSIX programs look at TMPDIR and Windows ones at TMP and TEMP.
ScopedTempFolder::ScopedTempFolder(const std::filesystem::path& folder)
    : tmpdir_("TMPDIR", path_to_text(folder)), tmp_("TMP", path_to_text(folder)), temp_("TEMP", path_to_text(folder)) {}

namespace {

std::filesystem::path made_folder(const std::filesystem::path& path) {
  if (!create_folders(path)) {
    std::cerr << "cannot create " << path_to_text(path) << "\n";
    std::abort();
  }
  return path;
}

}  // namespace

// `path_` is declared before `set_`, so the folder exists before the variables name it.
OwnTempFolder::OwnTempFolder(const std::filesystem::path& parent) : path_(made_folder(parent / "tmp")), set_(path_) {}

bool give_to_another_user(const std::filesystem::path& path) {
  if (running_on_windows()) return false;  // Windows has no chown
  // 65534 (nobody), or 65533 for a test that runs as nobody itself.
  const std::string command = "u=65534; [ \"$(id -u)\" = 65534 ] && u=65533; chown -h $u '" + path_to_text(path) +
                              "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  // Looks at the link itself, since following it would describe the target folder and is_link
  // would not be set.
  auto status = file_status(link, /*follow_links=*/false);
  return !error && status && status->is_link;
}

ScopedStateRoot::ScopedStateRoot(const std::filesystem::path& root)
    : root_(root), env_("BRISVANE_STATE_DIR", path_to_text(root)) {}

std::filesystem::path ScopedStateRoot::log_path() const {
  return root_ / "updater" / "portable-updater.log";
}

std::filesystem::path ScopedStateRoot::result_path() const {
  return root_ / "updater" / "last-result.json";
}

std::string ScopedStateRoot::log_messages() const {
  std::string log = read_text(log_path());
  // The marker of read_text is passed on without the newline that real messages end with.
  if (log == "<missing>") return log;
  std::string messages;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline still counts as a message.
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    // "[12] started" becomes "started"; a line with no "] " after its bracket stays whole.
    if (line.starts_with('[')) {
      auto close = line.find("] ");
      if (close != std::string_view::npos) line.remove_prefix(close + 2);
    }
    messages.append(line);
    messages += '\n';
    start = end + 1;
  }
  return messages;
}

}  // namespace brisvane::testing

namespace brisvane::testing {

std::filesystem::path test_child_program() {
  std::filesystem::path self = current_executable();
  return self.parent_path() / ("brisvane_test_child" + self.extension().string());
}

std::filesystem::path built_program(std::string_view folder, std::string_view name) {
  const std::filesystem::path self = current_executable();
  const std::string file = std::string(name) + self.extension().string();
  if (is_file(self.parent_path() / file)) return self.parent_path() / file;
  // From build/tests/some_test this is build, so folder "sample_app" leads to
  // build/tools/sample_app. The fallback path is returned without a look at whether it exists.
  const std::filesystem::path build = self.parent_path().parent_path();
  if (folder == "src") return build / "src" / file;
  return build / "tools" / std::string(folder) / file;
}

bool wait_for_file(const std::filesystem::path& path, int timeout_ms) {
  // The monotonic clock keeps the wait's length right when the system time is changed. A timeout
  // of 0 returns false without looking for the file.
  std::uint64_t deadline = monotonic_millis() + static_cast<std::uint64_t>(timeout_ms);
  while (monotonic_millis() < deadline) {
    if (is_file(path) && file_status(path)) {
      // The child writes the whole report in one call; give it a moment to finish.
      sleep_millis(50);
      return true;
    }
    sleep_millis(20);
  }
  return false;
}

}  // namespace brisvane::testing
