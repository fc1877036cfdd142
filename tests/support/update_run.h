// An installed app at 1.0.0 with the sample app as its launcher, packages of newer versions,
// and a whole update run in-process with short timings, its records kept in order. The app
// behaves as a real one: a version that confirmed its start keeps running, with its plugin
// library loaded and its data file open, until the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_kit/brisvane_app.h"
#include "transaction/transaction_journal.h"
#include "transaction/transaction_workspace.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process_tree.h"
#include "records/json_records.h"
#include "records/update_result.h"
#include "run/agent_main.h"
#include "run/run_options.h"
#include "sample_app/sample_app.h"
#include "support/package_builder.h"
#include "support/sample_app_layout.h"
#include "support/short_options.h"
#include "support/test_support.h"

namespace brisvane::testing {

inline constexpr std::string_view LAUNCHER = "Brisvane Windows.exe";
inline constexpr std::string_view AGENT = "brisvane-updater.exe";

inline std::string marker_json(const std::string& version) {
  return "{\n  \"formatVersion\": 1,\n  \"product\": \"brisvane-windows\",\n"
         "  \"channel\": \"stable\",\n  \"arch\": \"x64\",\n  \"version\": \"" + version +
         "\",\n  \"entryExe\": \"Brisvane Windows.exe\",\n"
         "  \"launcherExe\": \"Brisvane Windows.exe\",\n"
         "  \"updaterExe\": \"brisvane-updater.exe\"\n}\n";
}

// The last outcome in the state folder as an application reads it (brisvane_read_last_outcome):
// the reason's name, a space and the English detail; the error in angle brackets.
inline std::string last_outcome_text() {
  brisvane_outcome outcome{};
  brisvane_error error;
  if (brisvane_read_last_outcome(&outcome, &error) != BRISVANE_OK) return std::string("<") + error.message + ">";
  std::string text = std::string(brisvane_reason_name(outcome.reason)) + " " + outcome.detail;
  brisvane_outcome_free(&outcome);
  return text;
}

struct Record {
  std::string transaction_id;
  std::string status;
  std::string message;
  std::uint32_t progress;
};

// Whether `workspace` is a finished transaction's workspace that Windows keeps while the new
// version holds a file of its backup open (remove_finished_workspace): its journal's copy says
// "finished", with no rollback. Never on other systems, which remove it at once.
inline bool finished_workspace_kept_open(const std::filesystem::path& workspace) {
  return running_on_windows() && is_finished_workspace(workspace);
}

// An installed app at 1.0.0 (the sample app as launcher, with its plugin library and data
// file), its inbox, state root and temporary folder, and the records of one run as they were
// written. Whatever still runs from the test's folder (the app root, an agent handed over to
// in the temporary folder) is stopped when the object goes.
class UpdateRun {
 public:
  // The app root is `folder` in a temporary folder, lengthened to `app_root_length` characters
  // (UTF-16 units on Windows, bytes elsewhere) when that is longer.
  explicit UpdateRun(const std::string& folder = "app", std::size_t app_root_length = 0)
      : temp_folder_(temp_.path()), app_(lengthened(temp_ / folder, app_root_length)), state_(temp_ / "state") {
    sample_ = sample_app_files(LAUNCHER);
    install("1.0.0", {{"readme.txt", "readme 1.0.0"}, {"data/settings.json", "{\"theme\": \"dark\"}"},
                      {"plugins/legacy.dll", "legacy"}});
    write_text(app_ / std::string(SAMPLE_DATA_FILE_NAME), "sample app data\n");
    set_update_result_observer([this](const UpdateResult& result) {
      records_.push_back({result.transaction_id, result.status, result.message, result.progress});
    });
    set_update_outcome_observer([this](const UpdateOutcomeRecord& outcome) {
      outcomes_.push_back(outcome.reason + " " + outcome.detail);
    });
  }
  ~UpdateRun() {
    set_update_result_observer(nullptr);
    set_update_outcome_observer(nullptr);
    stop_processes_under(temp_.path());
  }
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  const std::filesystem::path& app() const { return app_; }
  std::filesystem::path inbox() const { return app_ / "updata"; }
  std::filesystem::path package_path() const { return inbox() / "brisvane-windows-2.0.0.zip"; }
  const ScopedStateRoot& state() const { return state_; }
  // The user's temporary folder while the object lives.
  const std::filesystem::path& temp_folder() const { return temp_folder_.path(); }
  const std::vector<Record>& records() const { return records_; }
  // The detail record of each write of records(), as "{reason} {detail}".
  const std::vector<std::string>& outcomes() const { return outcomes_; }

  // Lays out version `version` in the app root with `extra` files.
  void install(const std::string& version, const std::vector<PackageFile>& extra) {
    for (const PackageFile& file : files_of(version, "healthy", extra)) write_text(app_ / file.path, file.content);
    ASSERT_TRUE(set_permissions(app_ / std::string(LAUNCHER), 0755));
  }

  // The files of version `version` whose launcher reports `startup` (sample app behaviour): the
  // launcher, agent, marker, behaviour, readme and the launcher's plugin library, in this order.
  std::vector<PackageFile> files_of(const std::string& version, const std::string& startup,
                                    const std::vector<PackageFile>& extra = {}) const {
    std::vector<PackageFile> files = {
        sample_[0],
        {std::string(AGENT), "agent " + version},
        {"app-product.json", marker_json(version)},
        {"sample-app-behavior.json", "{\"startup\": \"" + startup + "\"}"},
        {"readme.txt", "readme " + version},
        sample_[1],
    };
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  }

  // A 2.0.0 package in the inbox whose new version reports `startup`.
  PackageSpec package(const std::string& startup, const std::string& version = "2.0.0") const {
    PackageSpec package_spec;
    package_spec.files = files_of(version, startup, {{"plugins/new.dll", "new"}, {"data/settings.json", "{}"}});
    package_spec.manifest = make_manifest(version, package_spec.files);
    package_spec.manifest.entry_exe = std::string(LAUNCHER);
    package_spec.manifest.build_id = 200;
    package_spec.manifest.preserve = {"data"};
    package_spec.manifest.delete_paths = {"plugins/legacy.dll"};
    package_spec.executables = {std::string(LAUNCHER)};
    return package_spec;
  }

  void drop(const PackageSpec& package_spec, const std::filesystem::path& zip) const {
    write_package(zip, package_spec);
  }
  void drop(const PackageSpec& package_spec) const { drop(package_spec, package_path()); }

  int run(const RunOptions& options = short_options()) {
    return agent_main({"--app-dir", path_to_text(app_), "--launcher-exe", std::string(LAUNCHER)}, options);
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> words;
    for (const Record& record : records_) words.push_back(record.status + " " + record.message);
    return words;
  }
  std::string installed_version() const {
    auto marker = parse_product_marker(read_text(app_ / "app-product.json"));
    return marker ? marker->version : "<unreadable>";
  }
  // How many processes run from the app root now; nothing when the system cannot tell.
  std::string last_outcome() const { return last_outcome_text(); }
  std::optional<std::uint32_t> running_from_app() const {
    auto root = canonical_path(app_);
    if (!root) return std::nullopt;
    return count_processes_under(*root, {});
  }
  // The workspace folders of this state root's runs in the inbox. On Windows a finished
  // transaction's workspace may stay while the new version holds a file of its backup open
  // (remove_finished_workspace); that one does not count.
  bool workspace_left() const {
    const std::filesystem::path folder = workspaces_folder_in(inbox());
    auto entries = list_directory(folder);
    if (!entries) return false;
    for (const DirEntry& entry : *entries) {
      if (read_text(state_.result_path()).find(path_to_text(entry.name)) == std::string::npos) continue;
      if (!finished_workspace_kept_open(folder / entry.name)) return true;
    }
    return false;
  }

 private:
  // `folder` with folders of at most 100 characters added below it (and its own name
  // lengthened by one where a single character is missing) until its path is `length` long.
  static std::filesystem::path lengthened(std::filesystem::path folder, std::size_t length) {
    constexpr std::size_t NAME_LIMIT = 100;
    if (folder.native().size() + 1 == length) folder += "x";
    while (folder.native().size() < length) {
      const std::size_t missing = length - folder.native().size();  // at least 2: a separator and a name
      const std::size_t name = missing - 1 <= NAME_LIMIT ? missing - 1 : std::min(NAME_LIMIT, missing - 3);
      folder /= std::string(name, 'l');
    }
    return folder;
  }

  TempDir temp_;
  OwnTempFolder temp_folder_;
  std::filesystem::path app_;
  ScopedStateRoot state_;
  std::vector<PackageFile> sample_;  // the launcher and its plugin library
  std::vector<Record> records_;
  std::vector<std::string> outcomes_;
};

}  // namespace brisvane::testing
