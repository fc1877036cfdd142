// A real app root in a temporary folder: marker, executables (the launcher is the test child
// program), the sample app's plugin library and data file (so the sample app runs there when
// a test makes it the launcher), an inbox, a state root, and a temporary folder of its own.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace brisvane::testing {

class AppFixture {
 public:
  // Installs version `version` with launcher "Brisvane Windows.exe", entry "app/entry.exe"
  // and agent "brisvane-updater.exe".
  explicit AppFixture(const std::string& version = "1.0.0");
  // Stops whatever still runs from its folder (the app root, an agent handed over to in its
  // temporary folder) before that folder is removed.
  ~AppFixture();
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path inbox() const { return root_ / "updata"; }
  const ScopedStateRoot& state() const { return state_; }
  // Where the restarted launcher (the test child) writes its report.
  std::filesystem::path child_report() const { return temp_ / "child-report.txt"; }
  const std::filesystem::path& temp() const { return temp_.path(); }
  // The marker's JSON text for `version` (other fields as installed).
  static std::string marker_json(const std::string& version, const std::string& arch = "x64");
  // The files of version `version` as a release folder to pack: the marker, the launcher, the
  // agent and app/entry.exe, whose text ends in `entry_filler`.
  static void write_release(const std::filesystem::path& folder, const std::string& version,
                            const std::string& entry_filler = std::string(4000, 'x'));

 private:
  TempDir temp_;
  OwnTempFolder temp_folder_;
  std::filesystem::path root_;
  ScopedStateRoot state_;
  ScopedEnv child_output_;
};

}  // namespace brisvane::testing
