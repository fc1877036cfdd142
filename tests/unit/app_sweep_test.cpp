// The sweep of processes running from the app root, with real processes in real folders.
#include "process/app_sweep.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process_test_children.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::TestChild;
using testing::sleeper_args;

// Runs sweep_app_directory against live processes to pin which ones it stops and which it spares.
// A test copies the child program into folders below its own temporary directory and starts the
// copies, since the sweep selects processes by where their program lies. It waits until they run,
// sweeps, then checks who is left. The log is compared whole against this line, so a sweep must
// write it once and nothing else.
constexpr const char* SWEEP_LINE = "[sweep] stopping processes still running from the app directory\n";

AgentTimings short_timings() {
  AgentTimings timings;
  timings.sweep_pause = std::chrono::milliseconds(50);
  return timings;
}

class AppSweepTest : public ::testing::Test {
 protected:
  // A copy of the test child program at `relative` below the temporary folder.
  std::filesystem::path install_child(const std::string& relative) {
    std::filesystem::path target = temp_ / relative;
    // Appends without a separator, so App/tools/helper becomes helper.exe on Windows and stays as
    // it is where programs have no extension.
    target += testing::test_child_program().extension();
    EXPECT_TRUE(create_folders(target.parent_path()));
    EXPECT_TRUE(copy_file_to(testing::test_child_program(), target));
    return target;
  }

  // Must stay declared before state_, which is built from it and has to be destroyed first.
  testing::TempDir temp_;
  testing::ScopedStateRoot state_{temp_ / "state"};
};

TEST_F(AppSweepTest, StopsProcessesBelowTheAppRootAndNotInASiblingFolder) {
  TestChild in_subfolder(sleeper_args(), install_child("App/tools/helper"));
  TestChild in_root(sleeper_args(), install_child("App/Brisvane"));
  // App2 begins with the same letters as App, so a plain prefix comparison without a separator
  // would stop this one too.
  TestChild in_sibling(sleeper_args(), install_child("App2/helper"));
  for (const TestChild* child : {&in_subfolder, &in_root, &in_sibling}) {
    ASSERT_TRUE(testing::wait_until_running(child->pid()));
  }

  sweep_app_directory(temp_ / "App", short_timings());
  EXPECT_TRUE(testing::wait_until_gone(in_subfolder.pid()));
  EXPECT_TRUE(testing::wait_until_gone(in_root.pid()));
  EXPECT_TRUE(is_process_running(in_sibling.pid()));
  EXPECT_EQ(testing::logged(state_), SWEEP_LINE);
}

TEST_F(AppSweepTest, AppRootWithQuotesAndBracketsIsMatchedLiterally) {
  // The typographic apostrophe and the brackets would change the pattern if not escaped.
  TestChild inside(sleeper_args(), install_child("Bob's \u2019Apps[1]/App/helper"));
  // Read as a wildcard, [1] matches the single character 1, so an unescaped Apps[1] would hit this
  // folder and miss the real one.
  TestChild lookalike(sleeper_args(), install_child("Bob's \u2019Apps1/App/helper"));
  ASSERT_TRUE(testing::wait_until_running(inside.pid()));
  ASSERT_TRUE(testing::wait_until_running(lookalike.pid()));
  sweep_app_directory(temp_ / "Bob's \u2019Apps[1]" / "App", short_timings());
  EXPECT_TRUE(testing::wait_until_gone(inside.pid()));
  EXPECT_TRUE(is_process_running(lookalike.pid()));
}

// The agent runs from the app root, started by a process that runs from there too.
TEST_F(AppSweepTest, TheAgentAndItsParentAreSparedInTheAppRoot) {
  std::filesystem::path agent = install_child("App/agent");
  TestChild helper(sleeper_args(), install_child("App/tools/helper"));
  ASSERT_TRUE(testing::wait_until_running(helper.pid()));
  // Lies outside App; the file's appearance tells this test that the other process is done.
  std::filesystem::path done = temp_ / "sweep.done";
  TestChild parent({"--child-spawn-guard", path_to_text(done), "sweep"}, agent);
  ASSERT_TRUE(testing::wait_for_file(done, 20000));
  // The helper's end proves that the sweep really covered this folder; without it, a surviving
  // parent would mean nothing.
  EXPECT_TRUE(testing::wait_until_gone(helper.pid()));
  EXPECT_TRUE(is_process_running(parent.pid()));
  EXPECT_EQ(testing::logged(state_), SWEEP_LINE);
}

TEST_F(AppSweepTest, NothingRunningEndsAfterOneQuery) {
  ASSERT_TRUE(create_folders(temp_ / "App"));
  std::uint64_t start = monotonic_millis();
  sweep_app_directory(temp_ / "App", short_timings());
  // A second query would have paused first.
  EXPECT_LT(monotonic_millis() - start, 5000u);
  // The line is logged even when there is nothing to stop.
  EXPECT_EQ(testing::logged(state_), SWEEP_LINE);
}

TEST_F(AppSweepTest, SweptFolderIsTheCanonicalRootBelowADrive) {
  ASSERT_TRUE(create_folders(temp_ / "App" / "sub"));
  auto canonical = canonical_path(temp_ / "App");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(sweep_folder(temp_ / "App" / "sub" / ".."), *canonical);

  std::filesystem::path drive_root = canonical->root_path();
  // The explicit length 3 keeps the NUL inside the path; without it the string would end after A.
  for (const std::filesystem::path& refused :
       {std::filesystem::path(), drive_root, temp_ / "missing", std::filesystem::path(std::string("A\0B", 3))}) {
    SCOPED_TRACE(path_to_text(refused));
    EXPECT_EQ(sweep_folder(refused), std::nullopt);
  }
  // A refused root ends the sweep before its log line, hence the empty log.
  sweep_app_directory(std::filesystem::path(), short_timings());
  EXPECT_EQ(testing::logged(state_), "");
}

}  // namespace
}  // namespace brisvane
