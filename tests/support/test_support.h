// Shared helpers for tests: temporary folders, environment overrides, small file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::testing {

// A fresh folder under the temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  std::filesystem::path path_;
};

// Sets (or clears) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `content` to `path`, creating its folders; aborts the test binary on failure.
void write_text(const std::filesystem::path& path, std::string_view content);

// Grows the file at `path` to `size` bytes of zeros by writing its last byte, so file
// systems that can leave holes store almost nothing. False when the file cannot grow.
bool extend_with_zeros(const std::filesystem::path& path, std::uint64_t size);

// True when the tests run as the Windows program (under Wine or on Windows).
bool running_on_windows();

// True when the tests run under Wine (its prefix is named in the environment).
bool running_under_wine();

// The file's content, or "<missing>" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// True when the file system holding `folder` (an existing folder) tells names apart by letter
// case: a probe file written there under one spelling is not found under another.
bool names_differ_by_case(const std::filesystem::path& folder);

// The user's temporary folder set to `folder` for one test (TMPDIR, TMP and TEMP).
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const std::filesystem::path& folder);

 private:
  ScopedEnv tmpdir_, tmp_, temp_;
};

// A folder "tmp" made in `parent` and set as the user's temporary folder for the life of the
// object, so that what a run keeps in the temporary folder (the agent's workspace folder, an
// agent copied there to hand over to) goes with the test's own folder. Aborts the test binary
// when the folder cannot be made.
class OwnTempFolder {
 public:
  explicit OwnTempFolder(const std::filesystem::path& parent);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  ScopedTempFolder set_;
};

// Hands `path` itself (not a link's target) to another user than the test's, uid 65534 or
// 65533 (Linux, as root). False where that cannot be done.
bool give_to_another_user(const std::filesystem::path& path);

// Makes `link` a symbolic link to the folder `target`. False where the system makes none
// (Wine reports success and makes nothing).
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);

// A small tmpfs (2 MiB) mounted at `mount_point` for one test (Linux, as root); unmounted
// however the test ends. mounted() is false where it cannot be mounted.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::filesystem::path& mount_point, std::string_view size = "2m");
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

// Points the state folder at `root` for the life of the object (BRISVANE_STATE_DIR).
class ScopedStateRoot {
 public:
  explicit ScopedStateRoot(const std::filesystem::path& root);
  std::filesystem::path log_path() const;
  std::filesystem::path result_path() const;
  // The log without the "[seconds] " prefixes, one message per line.
  std::string log_messages() const;

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace brisvane::testing

namespace brisvane::testing {

// The test child program built beside the test binary (see test_child.cpp).
std::filesystem::path test_child_program();

// A program of the build: beside the test binary, else in the build's src/ (folder "src") or
// tools/{folder}/ folder, with the test binary's extension (".exe" on Windows).
std::filesystem::path built_program(std::string_view folder, std::string_view name);

// Polls for `path` to appear (a started child writes it) for up to `timeout_ms`.
bool wait_for_file(const std::filesystem::path& path, int timeout_ms = 10000);

}  // namespace brisvane::testing
