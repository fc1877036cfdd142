// Whole updates where the app root is short enough to start a program in but its files, and
// their backup in the inbox's workspace, lie beyond MAX_PATH; and an app root too long to
// start the new version in, refused before anything is stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

// An app root of this length holds files about 300 characters deep; its backup lies some 80
// characters deeper still, in the workspace below the inbox.
constexpr std::size_t APP_ROOT_LENGTH = 235;

// User data in the preserved folder and a plugin the package replaces, both about 300
// characters deep once below the app root.
const std::string DEEP_DATA = "data/" + std::string(28, 'd') + "/" + std::string(25, 's') + ".json";
const std::string DEEP_PLUGIN = "plugins/" + std::string(51, 'p') + ".dll";

TEST(LongPathUpdateTest, BacksUpInstallsAndRollsBackFilesBeyondMaxPath) {
  const struct {
    std::string startup;
    std::string status;
    std::string version;
    std::string plugin;
  } cases[] = {
      {"healthy", "success", "2.0.0", "plugin 2.0.0"},
      {"failed", "rolled-back", "1.0.0", "plugin 1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startup);
    UpdateRun run("app", APP_ROOT_LENGTH);
    ASSERT_EQ(run.app().native().size(), APP_ROOT_LENGTH);
    write_text(run.app() / DEEP_DATA, "user data");
    write_text(run.app() / DEEP_PLUGIN, "plugin 1.0.0");
    ASSERT_GE((run.app() / DEEP_DATA).native().size(), 295u);
    PackageSpec package_spec = run.package(c.startup);
    package_spec.files.push_back({DEEP_PLUGIN, "plugin 2.0.0"});
    package_spec.manifest.files.push_back(ManifestFile{DEEP_PLUGIN, 12, testing::sha256_of("plugin 2.0.0")});
    run.drop(package_spec);

    EXPECT_EQ(run.run(), 0);

    ASSERT_FALSE(run.records().empty());
    EXPECT_EQ(run.records().back().status, c.status) << run.records().back().message;
    EXPECT_EQ(run.installed_version(), c.version);
    EXPECT_EQ(read_text(run.app() / DEEP_PLUGIN), c.plugin);
    EXPECT_EQ(read_text(run.app() / DEEP_DATA), "user data");
    EXPECT_FALSE(run.workspace_left());
  }
}

// Windows starts a program only in a working folder of at most 258 characters, the app root
// for the new version: a longer root ends the run before the app is stopped, naming the root,
// and the package stays for a try from a shorter one. Where the system cannot even resolve a
// root this long, the run ends earlier, as plainly. Other systems start programs anywhere.
TEST(LongPathUpdateTest, AnAppRootTooLongToStartInEndsTheRunBeforeAnythingChanges) {
  UpdateRun run("app", 300);
  run.drop(run.package("healthy"));

  EXPECT_EQ(run.run(), 0);

  ASSERT_FALSE(run.records().empty());
  if (!testing::running_on_windows()) {
    EXPECT_EQ(run.records().back().status, "success") << run.records().back().message;
    EXPECT_EQ(run.installed_version(), "2.0.0");
    return;
  }
  const std::string refused = "failed 无法准备更新工作目录，尚未修改程序文件: the working folder " +
                              path_to_text(run.app()) +
                              " is 300 characters long; Windows starts programs only in folders of at most 258 "
                              "characters";
  const std::string unresolved = "failed cannot resolve the final path of " + path_to_text(run.app()) + ": ";
  const std::string last = run.statuses().back();
  EXPECT_TRUE(last == refused || last.starts_with(unresolved)) << last;
  EXPECT_EQ(run.installed_version(), "1.0.0");
  EXPECT_TRUE(path_exists(run.package_path()));
  EXPECT_FALSE(run.workspace_left());
}

}  // namespace
}  // namespace brisvane
