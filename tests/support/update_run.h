// An installed app at 1.0.0 with the sample app as its launcher, packages of newer versions,
// and a whole update run in-process with short timings, its records kept in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bin/updater/agent_main.h"
#include "bin/updater/run_options.h"
#include "support/short_options.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "records/update_result.h"
#include "support/package_builder.h"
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

struct Record {
  std::string transaction_id;
  std::string status;
  std::string message;
  std::uint32_t progress;
};

// An installed app at 1.0.0 (the sample app as launcher), its inbox and state root, and the
// records of one run as they were written.
class UpdateRun {
 public:
  explicit UpdateRun(const std::string& folder = "app") : app_(temp_ / folder), state_(temp_ / "state") {
    sample_ = read_text(built_program("sample_app", "brisvane-sample-app"));
    install("1.0.0", {{"readme.txt", "readme 1.0.0"}, {"data/settings.json", "{\"theme\": \"dark\"}"},
                      {"plugins/legacy.dll", "legacy"}});
    set_update_result_observer([this](const UpdateResult& result) {
      records_.push_back({result.transaction_id, result.status, result.message, result.progress});
    });
  }
  ~UpdateRun() { set_update_result_observer(nullptr); }

  const std::filesystem::path& app() const { return app_; }
  std::filesystem::path inbox() const { return app_ / "updata"; }
  std::filesystem::path package_path() const { return inbox() / "brisvane-windows-2.0.0.zip"; }
  const ScopedStateRoot& state() const { return state_; }
  const std::vector<Record>& records() const { return records_; }

  // Lays out version `version` in the app root with `extra` files.
  void install(const std::string& version, const std::vector<PackageFile>& extra) {
    for (const PackageFile& file : files_of(version, "healthy", extra)) write_text(app_ / file.path, file.content);
    ASSERT_TRUE(set_permissions(app_ / std::string(LAUNCHER), 0755));
  }

  // The files of version `version` whose launcher reports `startup` (sample app behaviour).
  std::vector<PackageFile> files_of(const std::string& version, const std::string& startup,
                                    const std::vector<PackageFile>& extra = {}) const {
    std::vector<PackageFile> files = {
        {std::string(LAUNCHER), sample_},
        {std::string(AGENT), "agent " + version},
        {"app-product.json", marker_json(version)},
        {"sample-app-behavior.json", "{\"startup\": \"" + startup + "\"}"},
        {"readme.txt", "readme " + version},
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
  // The workspace folders of this state root's runs under the temporary folder.
  bool workspace_left() const {
    auto entries = list_directory(temp_directory() / "BrisvaneUpdate");
    if (!entries) return false;
    for (const DirEntry& entry : *entries) {
      if (read_text(state_.result_path()).find(path_to_text(entry.name)) != std::string::npos) return true;
    }
    return false;
  }

 private:
  TempDir temp_;
  std::filesystem::path app_;
  ScopedStateRoot state_;
  std::string sample_;
  std::vector<Record> records_;
};

}  // namespace brisvane::testing
