// Someone who may write the inbox swaps a signed package for an unsigned one between the agent's
// reads of it, or rewrites it in place: whatever the timing, no unsigned byte is installed or
// run. The update either installs the signed package or changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/path_ops.h"
#include "intake/package_check.h"
#include "intake/package_hold.h"
#include "intake/pending_proof.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/package_signing.h"
#include "support/test_support.h"
#include "support/update_run.h"
#include "transaction/transaction_workspace.h"
#include "transaction/checkpoint.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

constexpr char FORGED_MARK[] = "forged.txt";

// An app root that trusts one publisher, its signed 2.0.0 package in the inbox, and beside the
// inbox a forged 2.0.0 package of the same name (consistent in itself, but unsigned) that
// carries FORGED_MARK and a readme of its own.
//
// With `handoff`, both packages ask for a newer agent: the signed one carries the test child
// program as its agent, the forged one a script that leaves forged_agent_ran() behind.
class SwapScene {
 public:
  explicit SwapScene(bool handoff = false) {
    testing::trust_keys(run_.app(), {&publisher_});
    PackageSpec genuine = run_.package("healthy");
    if (handoff) {
      genuine.files[1].content = read_text(testing::test_child_program());
      genuine.manifest.min_updater_version = 5;
      genuine.executables = {std::string(testing::LAUNCHER), std::string(testing::AGENT)};
    }
    genuine.manifest.files = testing::make_manifest("2.0.0", genuine.files).files;
    run_.drop(genuine);
    testing::sign_package(run_.package_path(), publisher_);
    PackageSpec forged = genuine;
    forged.files.push_back({FORGED_MARK, "unsigned"});
    for (testing::PackageFile& file : forged.files) {
      if (file.path == "readme.txt") file.content = "readme forged";
    }
    if (handoff) forged.files[1].content = "#!/bin/sh\necho forged > '" + path_to_text(forged_agent_ran()) + "'\n";
    forged.manifest.files = testing::make_manifest("2.0.0", forged.files).files;
    run_.drop(forged, spare());
  }

  std::filesystem::path forged_agent_ran() const { return run_.app().parent_path() / "forged-agent-ran"; }

  UpdateRun& run() { return run_; }
  std::filesystem::path spare() const { return run_.app().parent_path() / "spare.zip"; }
  std::filesystem::path aside() const { return run_.app().parent_path() / "aside.zip"; }

  // Exchanges the package in the inbox with the spare, as an inbox writer with renames does.
  // Where the agent holds the package the renames fail, as they fail for such a writer.
  bool swap() const {
    if (!rename_replace(run_.package_path(), aside())) return false;
    if (!rename_replace(spare(), run_.package_path())) {
      (void)rename_replace(aside(), run_.package_path());
      return false;
    }
    return rename_replace(aside(), spare()).has_value();
  }

  // Either the signed 2.0.0 is installed, or 1.0.0 stayed; never a file of the forged package.
  void expect_no_forged_byte() const {
    EXPECT_FALSE(path_exists(run_.app() / FORGED_MARK));
    const std::string readme = read_text(run_.app() / "readme.txt");
    const std::string last = run_.statuses().empty() ? "" : run_.statuses().back();
    if (last.starts_with("success")) {
      EXPECT_EQ(readme, "readme 2.0.0");
      EXPECT_EQ(run_.installed_version(), "2.0.0");
    } else {
      EXPECT_EQ(readme, "readme 1.0.0") << last;
      EXPECT_EQ(run_.installed_version(), "1.0.0") << last;
    }
  }

 private:
  KeyPair publisher_ = testing::make_key_pair();
  UpdateRun run_;
};

struct SwapCase {
  const char* name;
  bool forged_first;          // the forged package lies in the inbox when the agent starts
  std::vector<int> swap_after;  // the opens of the package after which it is swapped
};

// Every order of the agent's opens of the package gets a swap right after it; the attack that
// defeated the signature starts with the forged package, lets the first read see it and the
// second the signed one, and swaps the forged one back for the rest.
const SwapCase SWAPS[] = {
    {"after the first open", false, {1}},
    {"after the second open", false, {2}},
    {"after the third open", false, {3}},
    {"after the fourth open", false, {4}},
    {"after the first two opens", false, {1, 2}},
    {"after the second and third opens", false, {2, 3}},
    {"forged first, signed for the second open, forged again after it", true, {1, 2}},
    {"forged first, swapped after the first open", true, {1}},
    {"forged first, swapped after the second open", true, {2}},
};

// Runs the agent once, swapping the package as `c` says; returns how often the package was opened.
int run_with_swaps(SwapScene& scene, const SwapCase& c) {
  if (c.forged_first) {
    EXPECT_TRUE(scene.swap());
  }
  int opens = 0;
  const std::filesystem::path watched = scene.run().package_path().lexically_normal();
  ScopedOpenObserver observer([&](const std::filesystem::path& path) {
    if (path.lexically_normal() != watched) return;
    ++opens;
    for (int after : c.swap_after) {
      if (after == opens) (void)scene.swap();
    }
  });
  EXPECT_EQ(scene.run().run(), 0);
  return opens;
}

TEST(PackageSwapTest, ASwapAtAnyOfTheAgentsReadsNeverInstallsUnsignedBytes) {
  for (const SwapCase& c : SWAPS) {
    SCOPED_TRACE(c.name);
    SwapScene scene;
    EXPECT_GE(run_with_swaps(scene, c), 2);
    scene.expect_no_forged_byte();
  }
}

// The same swaps of a package that hands the update over to its own agent: the agent copied out
// and started is always the signed package's.
TEST(PackageSwapTest, ASwapNeverStartsTheAgentOfAnUnsignedPackage) {
  if (testing::running_on_windows()) GTEST_SKIP() << "the forged agent is a shell script";
  for (const SwapCase& c : SWAPS) {
    SCOPED_TRACE(c.name);
    SwapScene scene(/*handoff=*/true);
    const std::filesystem::path genuine_ran = scene.run().temp_folder() / "handed-over.txt";
    testing::ScopedEnv child_output("BRISVANE_TEST_CHILD_OUTPUT", path_to_text(genuine_ran));
    EXPECT_GE(run_with_swaps(scene, c), 2);
    // The agent handed over to runs on its own: the one that was started leaves its mark soon.
    const bool handed_over = scene.run().statuses().back().starts_with("handing-off");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handed_over && !path_exists(genuine_ran) && !path_exists(scene.forged_agent_ran()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(path_exists(scene.forged_agent_ran())) << "the forged package's agent ran";
    EXPECT_EQ(path_exists(genuine_ran), handed_over);
    scene.expect_no_forged_byte();
  }
}

// On Windows a package that another program still has open for writing (a download in
// progress, or someone waiting to write into it) cannot be held: the run changes nothing and the
// package waits for the next run, not quarantined.
TEST(PackageSwapTest, APackageOpenForWritingElsewhereWaitsForTheNextRun) {
  if (!testing::running_on_windows()) GTEST_SKIP() << "a POSIX descriptor holds no file against writers";
  SwapScene scene;
  UpdateRun& run = scene.run();
  // Written again through a handle that stays open for writing, as a downloader's does.
  const std::string genuine = read_text(run.package_path());
  Result<File> writer = File::create(run.package_path());
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->write_all(genuine));
  EXPECT_EQ(run.run(), 0);
  ASSERT_FALSE(run.statuses().empty());
  EXPECT_TRUE(run.statuses().back().starts_with("failed 更新包检查失败: ")) << run.statuses().back();
  EXPECT_TRUE(run.statuses().back().ends_with("(os error 32)")) << run.statuses().back();
  EXPECT_TRUE(is_file(run.package_path()));
  EXPECT_FALSE(path_exists(with_suffix(run.package_path(), ".failed")));
  EXPECT_EQ(run.installed_version(), "1.0.0");
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
}

// The same attack with nothing but the signed package's bytes proved: the agent reads the
// package once for its proof, and from then on only what that read held.
TEST(PackageSwapTest, ThePackageIsOpenedTwiceAndNeverAgainAfterItsProof) {
  SwapScene scene;
  int opens = 0;
  const std::filesystem::path watched = scene.run().package_path().lexically_normal();
  ScopedOpenObserver observer([&](const std::filesystem::path& path) {
    if (path.lexically_normal() == watched) ++opens;
  });
  EXPECT_EQ(scene.run().run(), 0);
  EXPECT_EQ(scene.run().statuses().back(), "success 更新成功");
  // The inbox scan's read, and the one held from the proof to the extraction.
  EXPECT_EQ(opens, 2);
}

// A package that others may still write (another user's, or writable by group or others) is
// proved and used as a private copy: rewriting it in place once the app has stopped changes
// nothing of what is installed.
TEST(PackageSwapTest, APackageOthersMayWriteIsUsedAsTheCopyItsProofMade) {
  if (testing::running_on_windows()) GTEST_SKIP() << "POSIX permission bits";
  struct Writable {
    const char* name;
    std::uint32_t mode;
    // The signature's check held back until its verdict is awaited: it reads only after the
    // rewrite, and so proves that it reads the copy.
    bool checked_last;
  };
  for (const Writable& c : {Writable{"writable by others", 0666, false}, Writable{"writable by group", 0664, false},
                            Writable{"writable by group, the signature checked last", 0664, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedDeferredPackageProof> deferred;
    if (c.checked_last) deferred.emplace();
    SwapScene scene;
    UpdateRun& run = scene.run();
    ASSERT_TRUE(set_permissions(run.package_path(), c.mode));
    const std::string forged = read_text(scene.spare());
    bool copied = false;
    set_checkpoint_observer([&](std::string_view name) {
      if (name != "app stopped") return;
      // The workspace holds the private copy the proof wrote.
      auto base = list_directory(workspaces_folder_in(run.inbox()));
      if (base) {
        for (const DirEntry& entry : *base) {
          const auto copy = workspaces_folder_in(run.inbox()) / entry.name / PACKAGE_COPY_NAME;
          if (is_file(copy)) copied = true;
        }
      }
      write_text(run.package_path(), forged);  // in place: the same file, new bytes
    });
    EXPECT_EQ(run.run(), 0);
    set_checkpoint_observer(nullptr);
    EXPECT_TRUE(copied);
    EXPECT_EQ(run.statuses().back(), "success 更新成功");
    scene.expect_no_forged_byte();
  }
}

// The inbox writer puts a forged package beside the publisher's signature of the genuine one,
// and the signature's check comes as late as it can: after the app was stopped and the package
// extracted. The verdict still refuses the package with the words of an early refusal before
// the backup, before a byte of the app root changes and before a packaged agent starts.
TEST(PackageSwapTest, AForgedPackageWhoseVerdictComesLastChangesNothingAndStartsNothing) {
  for (const bool handoff : {false, true}) {
    SCOPED_TRACE(handoff ? "a package that hands over" : "a package that installs");
    if (handoff && testing::running_on_windows()) continue;  // the forged agent is a shell script
    SwapScene scene(handoff);
    UpdateRun& run = scene.run();
    const std::filesystem::path genuine_ran = run.temp_folder() / "handed-over.txt";
    testing::ScopedEnv child_output("BRISVANE_TEST_CHILD_OUTPUT", path_to_text(genuine_ran));
    ASSERT_TRUE(scene.swap());  // the forged package now lies beside the genuine signature
    std::vector<std::string> reached;
    set_checkpoint_observer([&](std::string_view name) { reached.emplace_back(name); });
    {
      const ScopedDeferredPackageProof deferred;
      EXPECT_EQ(run.run(), 0);
    }
    set_checkpoint_observer(nullptr);
    ASSERT_FALSE(run.statuses().empty());
    EXPECT_EQ(run.statuses().back(), "failed 更新包检查失败: signature does not match");
    const auto was_reached = [&](std::string_view name) {
      return std::find(reached.begin(), reached.end(), name) != reached.end();
    };
    // Held back, the check reads nothing before the agent waits for it: after the extraction.
    if (!handoff) {
      EXPECT_TRUE(was_reached("app stopped"));
    }
    EXPECT_FALSE(was_reached("backup taken"));
    EXPECT_FALSE(was_reached("journal applying"));
    scene.expect_no_forged_byte();
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_TRUE(is_file(with_suffix(run.package_path(), ".failed")));
    EXPECT_FALSE(run.workspace_left());
    EXPECT_FALSE(path_exists(scene.forged_agent_ran())) << "the forged package's agent ran";
    EXPECT_FALSE(path_exists(genuine_ran));
    auto handed = list_directory(run.temp_folder() / user_folder_name("BrisvaneUpdater"));
    EXPECT_TRUE(!handed || handed->empty()) << "the forged package's agent was left copied out";
  }
}

// A real second process renames the forged package and the signed one into each other's place
// in a loop for the whole run, trial after trial.
TEST(PackageSwapTest, AProcessSwappingThePackageInALoopNeverGetsUnsignedBytesInstalled) {
  if (testing::running_on_windows()) GTEST_SKIP() << "the renaming loop runs in /bin/sh";
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    SwapScene scene;
    UpdateRun& run = scene.run();
    const std::filesystem::path stop = run.app().parent_path() / "stop";
    const std::string loop = "while [ ! -e \"$4\" ]; do mv -f \"$1\" \"$3\"; mv -f \"$2\" \"$1\"; mv -f \"$3\" \"$2\"; done 2>/dev/null";
    ProcessSpec swapping{"/bin/sh",
                     {"-c", loop, "swapper", path_to_text(run.package_path()), path_to_text(scene.spare()),
                      path_to_text(scene.aside()), path_to_text(stop)},
                     std::nullopt,
                     {}};
    Result<WatchedProcess> swapper = start_watched(swapping);
    ASSERT_TRUE(swapper) << swapper.error().message;
    EXPECT_EQ(run.run(), 0);
    write_text(stop, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!swapper->exit_code() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    scene.expect_no_forged_byte();
  }
}

}  // namespace
}  // namespace brisvane
