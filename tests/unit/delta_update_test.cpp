// Whole runs with delta packages: an update and a rollback rebuilt from the installed app, and
// the deltas that do not fit the installed app refused before the app is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/path_ops.h"
#include "pack/package_builder.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/app_root_build.h"
#include "records/json_records.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

// The installed app's build, as a confirmed update of 1.0.0 to `build` would have recorded it
// in the app root.
void record_installed_build(const UpdateRun& run, std::optional<std::uint64_t> build) {
  UpdateManifest installed = testing::make_manifest("1.0.0", testing::default_payload("1.0.0"));
  installed.build_id = build;
  write_text(app_root_build_path(run.inbox()), format_installed_build(installed, 0));
}

// The fixture's new version with a script that the installed version has too, as a program.
PackageSpec full_of(const UpdateRun& run, const std::string& startup) {
  PackageSpec full = run.package(startup);
  full.files.push_back({"tools/run.sh", "#!/bin/sh\necho 2.0.0 and the same long line as before\n"});
  full.manifest.files = testing::make_manifest(full.manifest.version, full.files).files;
  full.executables.push_back("tools/run.sh");
  return full;
}

PackageSpec delta_of(UpdateRun& run, const std::string& startup) {
  write_text(run.app() / "tools/run.sh", "#!/bin/sh\necho 1.0.0 and the same long line as before\n");
  EXPECT_TRUE(set_permissions(run.app() / "tools/run.sh", 0755));
  return testing::make_delta_spec(full_of(run, startup), run.app(), "1.0.0", 100);
}

TEST(DeltaUpdateTest, ADeltaInstallsAndItsFailedStartRollsBack) {
  for (const std::string startup : {"healthy", "failed"}) {
    SCOPED_TRACE(startup);
    UpdateRun run;
    record_installed_build(run, 100);
    const PackageSpec delta = delta_of(run, startup);
    // The fixture's new version keeps its launcher, plugin and behaviour, patches its marker and
    // readme and brings a new file and the agent whole.
    std::vector<std::string> sources;
    for (const DeltaFile& file : delta.manifest.delta) sources.push_back(file.source + " " + file.path);
    EXPECT_EQ(sources.size(), 6u);
    EXPECT_FALSE(delta.patches.empty());
    run.drop(delta);
    const std::string before = read_text(run.app() / "readme.txt");
    // The files the delta takes unchanged are never copied, moved or rewritten, whether the
    // update holds or is undone: they are the same files afterwards.
    std::vector<std::pair<std::string, FileIdentity>> unchanged;
    for (const DeltaFile& file : delta.manifest.delta) {
      if (file.source != "unchanged") continue;
      auto identity = file_identity(run.app() / file.path);
      ASSERT_TRUE(identity) << file.path;
      unchanged.emplace_back(file.path, *identity);
    }
    EXPECT_FALSE(unchanged.empty());

    EXPECT_EQ(run.run(), 0);
    for (const auto& [path, identity] : unchanged) {
      auto now = file_identity(run.app() / path);
      ASSERT_TRUE(now) << path;
      EXPECT_TRUE(*now == identity) << path;
    }
    if (startup == "healthy") {
      EXPECT_EQ(run.statuses().back(), "success 更新成功");
      EXPECT_EQ(run.installed_version(), "2.0.0");
      // A patched program stays a program.
      auto mode = permission_bits(run.app() / "tools/run.sh");
      ASSERT_TRUE(mode);
      if (*mode) {
        EXPECT_EQ(**mode & 0777, 0755u);
      }
      for (const testing::PackageFile& file : full_of(run, startup).files) {
        if (file.path == "data/settings.json") continue;  // preserved: the user's copy stays
        EXPECT_EQ(read_text(run.app() / file.path), file.content) << file.path;
      }
      EXPECT_EQ(read_text(run.app() / "data/settings.json"), "{\"theme\": \"dark\"}");
    } else {
      EXPECT_TRUE(run.statuses().back().starts_with("rolled-back ")) << run.statuses().back();
      EXPECT_EQ(run.installed_version(), "1.0.0");
      EXPECT_EQ(read_text(run.app() / "readme.txt"), before);
    }
    EXPECT_FALSE(run.workspace_left());
  }
}

struct Refusal {
  const char* name;
  std::function<void(UpdateRun&)> change;             // applied after the delta was made and dropped
  std::function<std::string(const UpdateRun&)> last;  // the run's last record
  bool app_stopped;  // refused only once the package was extracted
  const char* reason;  // the outcome's reason
};

const Refusal REFUSALS[] = {
    {"an installed file is not the base",
     [](UpdateRun& run) { write_text(run.app() / "readme.txt", "readme 1.0.0, edited by hand"); },
     [](const UpdateRun&) {
       return std::string("failed 更新包检查失败: the installed file readme.txt is not this delta package's base: a "
                          "full package is needed");
     },
     false, "full-package-needed"},
    {"an installed file is missing",
     [](UpdateRun& run) { ASSERT_TRUE(remove_path(run.app() / "sample-app-behavior.json")); },
     [](const UpdateRun&) {
       return std::string("failed 更新包检查失败: the installed file sample-app-behavior.json cannot be read: ");
     },
     false, "full-package-needed"},
    {"another installed build", [](UpdateRun& run) { record_installed_build(run, 99); },
     [](const UpdateRun& run) {
       return "failed no usable update package was found: " + path_to_text(run.package_path()) +
              ": this delta package applies to build 100 of 1.0.0 but build 99 is installed: a full package is "
              "needed";
     },
     false, "package-refused"},
    {"a patch that produces a wrong digest",
     [](UpdateRun& run) {
       PackageSpec delta = delta_of(run, "healthy");
       for (ManifestFile& file : delta.manifest.files) {
         if (file.path == "readme.txt") file.sha256 = testing::sha256_of("readme 2.0.0, as nobody made it");
       }
       run.drop(delta);
     },
     [](const UpdateRun&) { return std::string("failed 更新包检查失败: payload SHA-256 mismatch: readme.txt"); },
     true, "package-refused"},
};

TEST(DeltaUpdateTest, DeltasThatDoNotFitAreRefusedWithoutTouchingTheApp) {
  for (const Refusal& c : REFUSALS) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    record_installed_build(run, 100);
    run.drop(delta_of(run, "healthy"));
    c.change(run);
    const std::string readme = read_text(run.app() / "readme.txt");
    EXPECT_EQ(run.run(), 0);
    ASSERT_FALSE(run.statuses().empty());
    EXPECT_TRUE(run.statuses().back().starts_with(c.last(run))) << run.statuses().back();
    const std::string message = run.records().back().message;
    EXPECT_EQ(run.last_outcome(), c.reason + (" " + message.substr(message.starts_with("更新包检查失败: ")
                                                                      ? std::string("更新包检查失败: ").size()
                                                                      : 0)));
    const std::vector<std::string> statuses = run.statuses();
    const bool stopped = std::find(statuses.begin(), statuses.end(), "preparing 正在关闭旧版本") != statuses.end();
    EXPECT_EQ(stopped, c.app_stopped);
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_EQ(read_text(run.app() / "readme.txt"), readme);
    EXPECT_TRUE(is_file(with_suffix(run.package_path(), ".failed")));
    EXPECT_FALSE(run.workspace_left());
  }
}

// A delta for another build gives way to the full package beside it.
TEST(DeltaUpdateTest, ADeltaThatDoesNotFitGivesWayToTheFullPackage) {
  UpdateRun run;
  record_installed_build(run, 100);
  const std::filesystem::path delta_zip = run.inbox() / "brisvane-windows-2.0.0-delta.zip";
  run.drop(delta_of(run, "healthy"), delta_zip);
  write_text(run.app() / "readme.txt", "readme 1.0.0, edited by hand");
  PackageSpec full = run.package("healthy");
  full.manifest.build_id = 199;  // ranks below the delta's 200, so the delta is tried first
  run.drop(full);
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
  EXPECT_TRUE(is_file(with_suffix(delta_zip, ".failed")));
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[verify] " + path_to_text(delta_zip) +
                     ": the installed file readme.txt is not this delta package's base: a full package is needed\n"),
            std::string::npos)
      << log;
}

// The libraries 1.0.0 ships and 2.0.0 no longer does, beside one both ship.
const std::vector<testing::PackageFile> V1_LIBRARIES = {
    {"lib/m119.dll", "m119 1.0.0"}, {"lib/libmid.so", "mid 1.0.0"}, {"lib/keep.dll", "kept library"}};

// Writes `files` as a release folder, the launcher a program as installed.
void write_release(const std::filesystem::path& folder, const std::vector<testing::PackageFile>& files) {
  for (const testing::PackageFile& file : files) write_text(folder / file.path, file.content);
  ASSERT_TRUE(set_permissions(folder / std::string(testing::LAUNCHER), 0755));
}

// Packages built by brisvane-pack from release folders, full (--previous) and delta (--base):
// the agent removes the files the base release has and the new one drops, keeps the user's
// files and preserved data, and a rollback brings the removed files back.
TEST(DeltaUpdateTest, TheFilesANewReleaseDropsAreRemovedByFullAndDeltaUpdates) {
  const struct {
    const char* name;
    bool delta;
    std::string startup;
  } cases[] = {
      {"full", false, "healthy"},
      {"delta", true, "healthy"},
      {"delta that rolls back", true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    record_installed_build(run, 100);
    run.install("1.0.0", V1_LIBRARIES);
    const std::filesystem::path releases = run.temp_folder() / "releases";
    std::vector<testing::PackageFile> v1 =
        run.files_of("1.0.0", "healthy", {{"data/settings.json", "{}"}, {"plugins/legacy.dll", "legacy"}});
    v1.insert(v1.end(), V1_LIBRARIES.begin(), V1_LIBRARIES.end());
    write_release(releases / "1.0.0", v1);
    write_release(releases / "2.0.0", run.files_of("2.0.0", c.startup, {{"lib/keep.dll", "kept library"}}));

    BuildRequest request;
    request.source = releases / "2.0.0";
    request.output = run.package_path();
    request.fields.build_id = 200;
    request.fields.created_at = "2024-05-01T12:00:00Z";
    request.fields.preserve = {"data"};
    if (c.delta) {
      request.base = BaseSource{releases / "1.0.0", 100};
    } else {
      request.previous = {releases / "1.0.0"};
    }
    std::ostringstream quiet;
    ProgressMeter progress(quiet, false);
    auto built = build_package(request, progress);
    ASSERT_TRUE(built) << built.error().message;
    // The shipped settings of the preserved folder are the user's now, not dropped.
    EXPECT_EQ(built->manifest.delete_paths,
              (std::vector<std::string>{"lib/libmid.so", "lib/m119.dll", "plugins/legacy.dll"}));
    EXPECT_EQ(built->delta.has_value(), c.delta);

    EXPECT_EQ(run.run(), 0);
    const bool updated = c.startup == "healthy";
    if (updated) {
      EXPECT_EQ(run.statuses().back(), "success 更新成功");
    } else {
      EXPECT_TRUE(run.statuses().back().starts_with("rolled-back ")) << run.statuses().back();
    }
    EXPECT_EQ(run.installed_version(), updated ? "2.0.0" : "1.0.0");
    for (const char* dropped : {"lib/m119.dll", "lib/libmid.so", "plugins/legacy.dll"}) {
      EXPECT_EQ(path_exists(run.app() / dropped), !updated) << dropped;
    }
    EXPECT_EQ(read_text(run.app() / "lib/keep.dll"), "kept library");
    EXPECT_EQ(read_text(run.app() / "data/settings.json"), "{\"theme\": \"dark\"}");
    EXPECT_TRUE(is_file(run.app() / std::string(SAMPLE_DATA_FILE_NAME)));
    EXPECT_FALSE(run.workspace_left());
  }
}

}  // namespace
}  // namespace brisvane
