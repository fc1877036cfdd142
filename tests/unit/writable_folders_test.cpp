// The check before the app is stopped that every folder an update writes into lets the agent
// write: which folders count, and how a closed one is named.
#include "transaction/writable_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/immutable_folder.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// An app root with a file, a library folder, a plugins folder, a folder tree the update
// deletes, the user's data and a folder where the new version has a file.
class WritableFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(root_ / "app.exe", "1.0");
    write_text(root_ / "lib" / "core.so", "1.0");
    ASSERT_TRUE(create_folders(root_ / "plugins"));
    write_text(root_ / "old" / "sub" / "z.txt", "old");
    write_text(root_ / "data" / "settings.json", "{}");
    write_text(root_ / "cfg" / "inner" / "x.ini", "a folder where a file goes");
    write_text(root_ / "notes", "a file where a folder goes");
    manifest_.files = {{"app.exe", 3, std::string(64, 'a')},
                       {"lib/core.so", 3, std::string(64, 'a')},
                       {"plugins/new/y.dll", 3, std::string(64, 'a')},
                       {"data/settings.json", 3, std::string(64, 'a')},
                       {"cfg", 3, std::string(64, 'a')}};
    manifest_.preserve = {"data"};
    manifest_.delete_paths = {"old", "gone"};
  }

  // No probe file is left anywhere below the app root.
  void expect_no_probe_left() {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
      EXPECT_FALSE(path_to_text(entry.path().filename()).starts_with(WRITE_PROBE_PREFIX)) << entry.path();
    }
  }

  testing::TempDir temp_;
  fs::path root_ = temp_ / "app";
  UpdateManifest manifest_;
};

TEST_F(WritableFoldersTest, NamesTheFirstFolderTheAgentCannotWrite) {
  // What a folder closed to the agent answers (a folder of another user, on Windows one whose
  // access list refuses the user), injected at the file service itself.
  const int denied = testing::running_on_windows() ? 5 : 13;
  const std::string closed = ": " + system_error_text(denied);
  struct Case {
    std::string name;
    std::optional<std::string> closed_folder;  // relative to the app root; "" for the root
    std::optional<std::string> error;          // nothing: the check passes
  };
  const std::string at = "cannot write into the folder ";
  const std::vector<Case> cases = {
      {"all open", std::nullopt, std::nullopt},
      {"the app root", "", at + path_to_text(root_) + closed},
      {"the folder of a replaced file", "lib", at + path_to_text(root_ / "lib") + closed},
      {"the folder a new folder goes into", "plugins", at + path_to_text(root_ / "plugins") + closed},
      {"a folder of a deleted tree", "old/sub", at + path_to_text(root_ / "old" / "sub") + closed},
      {"a folder of a tree a file replaces", "cfg/inner", at + path_to_text(root_ / "cfg" / "inner") + closed},
      {"the folder of a preserved file that exists", "data", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedFileFault> fault;
    if (c.closed_folder) {
      const fs::path folder = c.closed_folder->empty() ? root_ : root_ / path_from_text(*c.closed_folder);
      fault.emplace(FileFault{.operation = FileOperation::Create, .failures = 1000, .error_code = denied,
                              .path = folder, .below = true});
    }
    const Status status = check_folders_writable(manifest_, root_);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message;
    }
    expect_no_probe_left();
  }
}

// Two refusals of the system itself, which a superuser meets as well: a file standing where
// the folder of a new file belongs, and (Linux, as root) a folder made immutable, which stands
// for a folder of another user here since permission bits do not stop root.
TEST_F(WritableFoldersTest, TheSystemsOwnRefusalsAreNamed) {
  manifest_.files.push_back({"notes/today.txt", 3, std::string(64, 'a')});
  Status status = check_folders_writable(manifest_, root_);
  ASSERT_FALSE(status);
  // Windows says the path is not found when a piece of it is a file.
  EXPECT_EQ(status.error().message, "cannot write into the folder " + path_to_text(root_ / "notes") + ": " +
                                        system_error_text(testing::running_on_windows() ? 3 : 20));
  manifest_.files.pop_back();

  testing::ImmutableFolder locked(root_ / "lib");
  if (!locked.made()) GTEST_SKIP() << "the immutable attribute cannot be set here (needs root)";
  status = check_folders_writable(manifest_, root_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "cannot write into the folder " + path_to_text(root_ / "lib") + ": " + system_error_text(1));
  expect_no_probe_left();
}

// A folder the agent owns but keeps read-only is opened up by the apply, so it passes, and it
// keeps its mode.
TEST_F(WritableFoldersTest, AReadOnlyFolderOfTheAgentsOwnPassesAndKeepsItsMode) {
  if (testing::running_on_windows()) GTEST_SKIP() << "POSIX permission bits";
  ASSERT_TRUE(set_permissions(root_ / "lib", 0555));
  const Status status = check_folders_writable(manifest_, root_);
  EXPECT_TRUE(status) << status.error().message;
  EXPECT_EQ(permission_bits(root_ / "lib").value(), std::optional<std::uint32_t>(0555));
  ASSERT_TRUE(set_permissions(root_ / "lib", 0755));
}

}  // namespace
}  // namespace brisvane
