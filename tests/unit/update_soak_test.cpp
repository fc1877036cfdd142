// Many updates in a row on one app root, healthy, failing and refused: what a long-lived
// installation keeps in its inbox, state folder and app root stays within fixed bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path_ops.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::UpdateRun;

// How many entries of `folder` have names ending in `suffix`.
int count_ending(const std::filesystem::path& folder, std::string_view suffix) {
  int count = 0;
  if (Result<std::vector<DirEntry>> entries = list_directory(folder)) {
    for (const DirEntry& entry : *entries) {
      if (path_to_text(entry.name).ends_with(suffix)) ++count;
    }
  }
  return count;
}

// Entries below `folder` whose names hold a marker of the agent's own temporary files.
int agent_leftovers(const std::filesystem::path& folder) {
  int count = 0;
  if (Result<std::vector<DirEntry>> entries = list_directory(folder)) {
    for (const DirEntry& entry : *entries) {
      const std::string name = path_to_text(entry.name);
      if (name.find(".brisvane-") != std::string::npos) ++count;
      if (entry.status.is_directory && !entry.status.is_link) count += agent_leftovers(folder / entry.name);
    }
  }
  return count;
}

TEST(UpdateSoakTest, NothingGrowsOverManyUpdates) {
  UpdateRun run;
  const std::filesystem::path transactions = run.state().result_path().parent_path() / "transactions";
  int installed = 0;
  std::vector<std::string> failed;  // the versions that failed, oldest first
  // Under Wine each run takes seconds: fewer runs there still fail more than the inbox keeps.
  const int runs = testing::running_on_windows() ? 7 : 18;
  for (int i = 1; i <= runs; ++i) {
    SCOPED_TRACE("update " + std::to_string(i));
    const std::string version = "2.0." + std::to_string(i);
    // Healthy, failing at its start, and refused for a wrong digest, in turn.
    const int kind = i % 3;
    PackageSpec package_spec = run.package(kind == 2 ? "failed" : "healthy", version);
    if (kind == 0) package_spec.manifest.files[4].sha256 = std::string(64, 'a');
    const std::filesystem::path zip = run.inbox() / ("brisvane-windows-" + version + ".zip");
    run.drop(package_spec, zip);
    testing::write_text(with_suffix(zip, ".sha256"), testing::sha256_of(testing::read_text(zip)) + "\n");

    EXPECT_EQ(run.run(), 0);

    ASSERT_FALSE(run.records().empty());
    const std::string expected = kind == 1 ? "success" : kind == 2 ? "rolled-back" : "failed";
    EXPECT_EQ(run.records().back().status, expected) << run.records().back().message;
    if (kind == 1) installed = i;
    if (kind != 1) failed.push_back(version);
    EXPECT_EQ(run.installed_version(), installed == 0 ? "1.0.0" : "2.0." + std::to_string(installed));
    EXPECT_LE(count_ending(run.inbox(), ".failed"), 3);
    EXPECT_LE(count_ending(run.inbox(), ".failed.sha256"), 3);
    EXPECT_LE(count_ending(transactions, ".health.json"), 5);
    EXPECT_EQ(agent_leftovers(run.app()), 0);
    EXPECT_FALSE(run.workspace_left());
  }
  // The newest three failures are the ones kept.
  ASSERT_GT(failed.size(), 3u);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const bool kept = i + 3 >= failed.size();
    EXPECT_EQ(path_exists(run.inbox() / ("brisvane-windows-" + failed[i] + ".zip.failed")), kept) << failed[i];
  }
}

}  // namespace
}  // namespace brisvane
