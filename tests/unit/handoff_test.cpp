// Handing an update over to the package's own agent: entry lookup, checks, and a real start.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/path_ops.h"
#include "intake/handoff.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/state_dir.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "unit/process_test_children.h"
#include "unit/zip_fixture.h"
#include "zip/zip_reader.h"

namespace brisvane {
namespace {

using testing::build_zip;
using testing::deflated_entry;
using testing::FixtureEntry;
using testing::stored_entry;
using testing::TempDir;

const std::string kAgent = "agent 5.0.0";

// A manifest whose agent is `updater_exe` under `payload_root`, listed with `agent`'s size and
// digest (plus the launcher, so the agent is not the only inventory entry).
UpdateManifest agent_manifest(const std::string& payload_root, const std::string& updater_exe,
                              const std::string& agent) {
  UpdateManifest manifest =
      testing::make_manifest("5.0.0", {{"Brisvane Windows.exe", "launcher 5.0.0"}, {updater_exe, agent}});
  manifest.payload_root = payload_root;
  manifest.updater_exe = updater_exe;
  manifest.min_updater_version = 5;
  return manifest;
}

// A temporary folder that the handover goes into, and the task handed over.
class HandoffTest : public ::testing::Test {
 protected:
  HandoffTest()
      : tmpdir_("TMPDIR", path_to_text(temp_ / "tmp")),
        tmp_("TMP", path_to_text(temp_ / "tmp")),
        temp_env_("TEMP", path_to_text(temp_ / "tmp")) {
    EXPECT_TRUE(create_folders(temp_ / "tmp"));
    EXPECT_TRUE(create_folders(app_dir()));
    task_.app_dir = app_dir();
    task_.inbox = app_dir() / "updata";
    task_.launcher_exe = "Brisvane Windows.exe";
  }

  std::filesystem::path app_dir() const { return temp_ / "应用 root"; }
  std::filesystem::path handoff_folder() const { return temp_ / "tmp" / user_folder_name(HANDOFF_FOLDER_NAME); }

  // Names of the files in the handover folder (none when it does not exist).
  std::vector<std::string> handover_files() const {
    std::vector<std::string> names;
    if (auto entries = list_directory(handoff_folder())) {
      for (const DirEntry& entry : *entries) names.push_back(path_to_text(entry.name));
    }
    return names;
  }

  // Removes the handover folder. A started agent's file cannot be deleted on Windows until
  // that process has exited, which follows shortly after it wrote its report.
  void remove_handoff_folder() const {
    std::uint64_t deadline = monotonic_millis() + 10000;
    while (!remove_path(handoff_folder()) && monotonic_millis() < deadline) sleep_millis(50);
    EXPECT_FALSE(path_exists(handoff_folder()));
  }

  // Writes `entries` (after a manifest entry at `folder`) as the package and describes it.
  PackageCandidate package(const UpdateManifest& manifest, const std::string& folder,
                           std::vector<FixtureEntry> entries) const {
    std::string manifest_name = folder.empty() ? "update-info.json" : folder + "/update-info.json";
    entries.insert(entries.begin(), deflated_entry(manifest_name, format_update_manifest(manifest)));
    testing::write_fixture_file(temp_ / "pkg.zip", build_zip(entries));
    return PackageCandidate{manifest, temp_ / "pkg.zip", to_relative_path(manifest_name), nullptr};
  }

  TempDir temp_;
  testing::ScopedEnv tmpdir_;
  testing::ScopedEnv tmp_;
  testing::ScopedEnv temp_env_;
  HandoffTask task_;
};

TEST_F(HandoffTest, NamesTheFileAndTheArguments) {
  EXPECT_EQ(handoff_file_name(1700000000, 4242), "update-agent-handoff-1700000000-4242.exe");
  EXPECT_EQ(handoff_file_name(0, 7), "update-agent-handoff-0-7.exe");

  task_.handoff_depth = 1;
  EXPECT_EQ(handoff_arguments(task_, 4242),
            (std::vector<std::string>{"--app-dir", path_to_text(app_dir()), "--inbox",
                                      path_to_text(app_dir() / "updata"), "--wait-pid", "4242", "--launcher-exe",
                                      "Brisvane Windows.exe", "--handoff-depth", "2"}));
  // The application this agent waits for is waited for by the newer agent in its place.
  task_.wait_pid = 777;
  EXPECT_EQ(handoff_arguments(task_, 4242)[5], "777");
}

// Handed-over agents of earlier runs go once they no longer run; a running one stays, and so
// does anything else in the folder.
TEST_F(HandoffTest, RemovesTheCopiesOfEarlierRunsThatNoLongerRun) {
  ASSERT_TRUE(create_folders(handoff_folder()));
  const std::filesystem::path stale = handoff_folder() / handoff_file_name(1700000000, 11);
  const std::filesystem::path running = handoff_folder() / handoff_file_name(1700000000, 12);
  const std::filesystem::path other = handoff_folder() / "notes.txt";
  ASSERT_TRUE(copy_file_to(testing::test_child_program(), stale));
  ASSERT_TRUE(copy_file_to(testing::test_child_program(), running));
  ASSERT_TRUE(set_permissions(running, 0755));
  testing::write_text(other, "not an agent");
  {
    testing::TestChild child(testing::sleeper_args(), running);
    remove_stale_handoff_copies(app_dir());
    EXPECT_FALSE(path_exists(stale));
    EXPECT_TRUE(is_file(running));
    EXPECT_TRUE(is_file(other));
  }
  remove_handoff_folder();
}

// A handover folder that is not this user's own is neither written to nor cleaned: another
// user could have put a program of theirs there, or pointed it at files of this user's. The
// handover goes to the state folder instead, so the package's agent still takes over.
TEST_F(HandoffTest, AHandoverFolderThatIsNotThisUsersIsLeftAloneForTheStateFolder) {
  testing::ScopedStateRoot state(temp_ / "state");
  const std::string agent = testing::read_text(testing::test_child_program());
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> setup;
    std::string reason;  // {folder} stands for the handover folder
  } cases[] = {
      {"a link to another folder",
       [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere) {
         return testing::make_folder_link(elsewhere, folder);
       },
       "the folder {folder} is a link"},
      {"another user's folder",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         testing::write_text(folder / handoff_file_name(1700000000, 11), "a copy no process runs");
         return testing::give_to_another_user(folder);
       },
       "the folder {folder} belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path elsewhere = temp_ / "elsewhere";
    const std::string stale = handoff_file_name(1700000000, 11);
    testing::write_text(elsewhere / stale, "a copy no process runs");
    if (!c.setup(handoff_folder(), elsewhere)) continue;
    std::string reason = c.reason;
    reason.replace(reason.find("{folder}"), 8, path_to_text(handoff_folder()));

    remove_stale_handoff_copies(app_dir());
    Status status = hand_over_to_packaged_agent(
        task_, package(agent_manifest(".", "agent.exe", agent), "", {deflated_entry("agent.exe", agent)}));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(handover_files(), std::vector<std::string>{stale});
    auto moved = list_directory(state_dir() / user_folder_name(HANDOFF_FOLDER_NAME));
    ASSERT_TRUE(moved) << moved.error().message;
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_TRUE(path_to_text(moved->front().name).starts_with("update-agent-handoff-"));
    EXPECT_NE(state.log_messages().find("[work] " + reason + "; using the state folder "), std::string::npos)
        << state.log_messages();
    // The started copy goes once it has exited (Windows keeps a running program's file).
    const std::uint64_t deadline = monotonic_millis() + 10000;
    while (!remove_path(state_dir() / user_folder_name(HANDOFF_FOLDER_NAME)) && monotonic_millis() < deadline) {
      sleep_millis(50);
    }
    ASSERT_TRUE(remove_path(handoff_folder()));
    ASSERT_TRUE(remove_path(elsewhere));
  }
}

TEST_F(HandoffTest, FormsTheAgentEntryPath) {
  struct Case {
    const char* name;
    std::string manifest_entry;
    std::string payload_root;
    std::string updater_exe;
    std::string expected;
  } cases[] = {
      {"folder, payload root and backslashes", "pkg/update-info.json", "app", "bin\\agent.exe",
       "pkg/app/bin/agent.exe"},
      {"payload root . at the top", "update-info.json", ".", "brisvane-updater.exe", "brisvane-updater.exe"},
      {"payload root . in a folder", "a/b/update-info.json", ".", "x.exe", "a/b/x.exe"},
      {"pieces normalised", "update-info.json", "./app//", "bin/./agent.exe", "app/bin/agent.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageCandidate candidate{agent_manifest(c.payload_root, c.updater_exe, kAgent), "pkg.zip",
                               to_relative_path(c.manifest_entry), nullptr};
    EXPECT_EQ(relative_path_text(packaged_agent_entry_path(candidate)), c.expected);
  }
}

TEST_F(HandoffTest, RefusesWithoutStartingAnything) {
  FixtureEntry wrong_size = deflated_entry("pkg/app/bin/agent.exe", kAgent);
  wrong_size.uncompressed_size += 1;
  FixtureEntry bad_crc = stored_entry("pkg/app/bin/agent.exe", kAgent);
  bad_crc.crc32 ^= 1;
  struct Case {
    const char* name;
    std::uint32_t depth;
    std::string inventory_path;  // how the manifest lists the agent
    std::vector<FixtureEntry> entries;
    std::string expected;
    bool partial_file_stays = false;
  } cases[] = {
      {"depth 2", 2, "bin/agent.exe", {deflated_entry("pkg/app/bin/agent.exe", kAgent)},
       "the packaged update agent is still too old after handoff"},
      {"agent missing from the inventory", 0, "bin/other.exe", {deflated_entry("pkg/app/bin/agent.exe", kAgent)},
       "update-info.json does not list updaterExe"},
      {"entry differs in letter case", 0, "bin/agent.exe", {deflated_entry("pkg/app/bin/Agent.exe", kAgent)},
       "packaged update agent SHA-256 mismatch"},
      {"no agent entry", 0, "bin/agent.exe", {deflated_entry("pkg/app/other.exe", kAgent)},
       "packaged update agent SHA-256 mismatch"},
      {"declared size differs", 0, "bin/agent.exe", {wrong_size}, "packaged update agent size mismatch"},
      {"content differs", 0, "bin/agent.exe", {deflated_entry("pkg/app/bin/agent.exe", "agent 5.0.X")},
       "packaged update agent SHA-256 mismatch"},
      {"unsafe entry before the agent", 0, "bin/agent.exe",
       {stored_entry("../x", "x"), deflated_entry("pkg/app/bin/agent.exe", kAgent)},
       "unsafe path while extracting packaged update agent"},
      // The first matching entry decides: neither the unsafe name nor the good copy after a
      // bad agent entry is ever looked at.
      {"entries after the agent are never read", 0, "bin/agent.exe",
       {deflated_entry("pkg/app/bin/agent.exe", "agent 5.0.X"), stored_entry("../x", "x"),
        deflated_entry("pkg/app/bin/agent.exe", kAgent)},
       "packaged update agent SHA-256 mismatch"},
      {"corrupt agent entry", 0, "bin/agent.exe", {bad_crc}, "Invalid checksum", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest manifest = agent_manifest("app", "bin\\agent.exe", kAgent);
    manifest.files[1].path = c.inventory_path;
    task_.handoff_depth = c.depth;
    Status status = hand_over_to_packaged_agent(task_, package(manifest, "pkg", c.entries));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.expected);
    EXPECT_EQ(handover_files().size(), c.partial_file_stays ? 1u : 0u);
    if (c.partial_file_stays) remove_handoff_folder();
  }
}

TEST_F(HandoffTest, ReturnsArchiveErrorsUnchanged) {
  PackageCandidate candidate{agent_manifest(".", "agent.exe", kAgent), temp_ / "missing.zip",
                             to_relative_path("update-info.json"), nullptr};
  for (const char* content : {static_cast<const char*>(nullptr), "not a zip"}) {
    SCOPED_TRACE(content ? content : "missing file");
    if (content) testing::write_fixture_file(candidate.zip_path, content);
    Result<ZipArchive> direct = ZipArchive::open(candidate.zip_path);
    ASSERT_FALSE(direct);
    Status status = hand_over_to_packaged_agent(task_, candidate);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, direct.error().message);
  }
}

// The test child program stands in for the packaged agent: it records the arguments and the
// working folder it was started with.
TEST_F(HandoffTest, StartsThePackagedAgentWithTheTask) {
  auto child = read_file(testing::test_child_program());
  ASSERT_TRUE(child) << child.error().message;
  struct Case {
    const char* name;
    std::uint32_t depth;
    std::string folder;
    std::string payload_root;
    std::string updater_exe;
    std::string entry_name;
    bool upper_case_digest;
  } cases[] = {
      // Also: an unsafe entry after the agent's is never read.
      {"in a folder, digest listed in upper case", 0, "pkg", "app", "bin\\agent.exe", "pkg/app/bin/agent.exe", true},
      {"at the top, second handover", 1, "", ".", "brisvane-updater.exe", "brisvane-updater.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path report = temp_ / (std::string("report-") + std::to_string(c.depth) + ".txt");
    testing::ScopedEnv child_output("BRISVANE_TEST_CHILD_OUTPUT", path_to_text(report));
    UpdateManifest manifest = agent_manifest(c.payload_root, c.updater_exe, *child);
    if (c.upper_case_digest) {
      for (char& letter : manifest.files[1].sha256) letter = static_cast<char>(std::toupper(letter));
    }
    task_.handoff_depth = c.depth;
    std::uint64_t before = wall_clock_seconds();
    Status status = hand_over_to_packaged_agent(
        task_, package(manifest, c.folder, {deflated_entry(c.entry_name, *child), stored_entry("../x", "x")}));
    std::uint64_t after = wall_clock_seconds();
    ASSERT_TRUE(status) << status.error().message;

    ASSERT_TRUE(testing::wait_for_file(report));
    std::string expected = "arg=--app-dir\narg=" + path_to_text(app_dir()) + "\narg=--inbox\narg=" +
                           path_to_text(app_dir() / "updata") + "\narg=--wait-pid\narg=" +
                           std::to_string(current_pid()) + "\narg=--launcher-exe\narg=Brisvane Windows.exe\n" +
                           "arg=--handoff-depth\narg=" + std::to_string(c.depth + 1) + "\n";
    std::string recorded = testing::read_text(report);
    EXPECT_EQ(recorded.substr(0, expected.size()), expected);
    EXPECT_NE(recorded.find("cwd=" + path_to_text(app_dir()) + "\n"), std::string::npos) << recorded;

    std::vector<std::string> files = handover_files();
    ASSERT_EQ(files.size(), 1u);
    bool named_for_now = false;
    for (std::uint64_t second = before; second <= after; ++second) {
      named_for_now = named_for_now || files[0] == handoff_file_name(second, current_pid());
    }
    EXPECT_TRUE(named_for_now) << files[0];
    EXPECT_EQ(read_file(handoff_folder() / files[0]), *child);
    if (current_executable().extension() != ".exe") {
      // This user's alone: nobody else can put another program in its place.
      for (const std::filesystem::path& own : {handoff_folder(), handoff_folder() / files[0]}) {
        EXPECT_EQ(std::filesystem::symlink_status(own).permissions() & std::filesystem::perms::mask,
                  std::filesystem::perms::owner_all)
            << path_to_text(own);
      }
    }
    remove_handoff_folder();
  }
}

}  // namespace
}  // namespace brisvane
