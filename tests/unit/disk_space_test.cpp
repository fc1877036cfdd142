// The free-space check before an update: what each volume must hold, the message when one is
// short, and the volume lookup it rests on (real folders, a small tmpfs, the test stand-in).
#include "transaction/disk_space_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/disk_space.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t MARGIN = 16 * 1024 * 1024;
constexpr std::uint64_t UINT64_MAXIMUM = std::numeric_limits<std::uint64_t>::max();

UpdateManifest manifest_of(const std::vector<std::uint64_t>& sizes) {
  UpdateManifest manifest;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    manifest.files.push_back(ManifestFile{"file" + std::to_string(i), sizes[i], std::string(64, '0')});
  }
  return manifest;
}

std::string shortage(const std::string& volume, std::uint64_t needed, std::uint64_t free) {
  return "not enough free disk space on " + volume + ": " + std::to_string(needed) + " bytes needed, " +
         std::to_string(free) + " bytes free";
}

// The check's result as text: "ok" or the error message.
std::string check_text(const UpdateManifest& manifest, const fs::path& app_dir, const fs::path& temp_dir) {
  Status status = check_disk_space(manifest, app_dir, temp_dir);
  return status ? "ok" : status.error().message;
}

// An app root of 300 bytes as the backup copies it: 100 at the top, 200 further down (among
// them a folder named like the inbox below the top level, which is an ordinary folder there).
// The top-level inbox holds 5000 bytes the backup leaves out.
void make_app_root(const fs::path& root) {
  write_text(root / "app-product.json", std::string(100, 'm'));
  write_text(root / "app" / "entry.exe", std::string(150, 'e'));
  write_text(root / "app" / "updata" / "nested.txt", std::string(50, 'n'));
  ASSERT_TRUE(create_folders(root / "logs" / "empty"));
  write_text(root / "updata" / "pkg.zip", std::string(5000, 'z'));
}
constexpr std::uint64_t APP_ROOT_SIZE = 300;

// The temporary folder and the app root on two stand-in volumes, each with its own free space.
TEST(CheckDiskSpaceTest, EachVolumeMustHoldWhatTheUpdateWritesThere) {
  const std::vector<std::uint64_t> inventory = {1000, 2000};
  constexpr std::uint64_t INVENTORY_SIZE = 3000;
  constexpr std::uint64_t TEMP_NEEDED = INVENTORY_SIZE + APP_ROOT_SIZE + MARGIN;
  constexpr std::uint64_t APP_NEEDED = INVENTORY_SIZE + MARGIN;
  struct Case {
    const char* name;
    std::uint64_t temp_free;
    std::uint64_t app_free;
    // Which volume the message names; nullptr when the check passes.
    const char* short_volume;
    std::uint64_t needed;
    std::uint64_t free;
  };
  const std::vector<Case> cases = {
      {"exactly enough on both", TEMP_NEEDED, APP_NEEDED, nullptr, 0, 0},
      {"plenty on both", UINT64_MAXIMUM, UINT64_MAXIMUM, nullptr, 0, 0},
      {"temp one byte short", TEMP_NEEDED - 1, APP_NEEDED, "temp", TEMP_NEEDED, TEMP_NEEDED - 1},
      {"app one byte short", TEMP_NEEDED, APP_NEEDED - 1, "app", APP_NEEDED, APP_NEEDED - 1},
      {"both short: temp first", 0, 0, "temp", TEMP_NEEDED, 0},
      // The app volume alone would not hold the backup: only the inventory is written there.
      {"app holds the inventory, not the backup", TEMP_NEEDED, INVENTORY_SIZE + MARGIN, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path app_volume = temp / "app-volume";
    const fs::path temp_volume = temp / "temp-volume";
    make_app_root(app_volume / "app");
    ASSERT_TRUE(create_folders(temp_volume / "BrisvaneUpdate" / "txn"));
    ScopedFreeSpace app_space(app_volume, c.app_free);
    ScopedFreeSpace temp_space(temp_volume, c.temp_free);
    std::string expected = "ok";
    if (c.short_volume != nullptr) {
      const fs::path& volume = std::string(c.short_volume) == "temp" ? temp_volume : app_volume;
      expected = shortage(path_to_text(volume), c.needed, c.free);
    }
    EXPECT_EQ(check_text(manifest_of(inventory), app_volume / "app", temp_volume / "BrisvaneUpdate" / "txn"),
              expected);
  }
}

// One volume holding both folders must hold both amounts, with the margin counted once.
TEST(CheckDiskSpaceTest, OneVolumeForBothMustHoldTheirSum) {
  constexpr std::uint64_t INVENTORY_SIZE = 4096;
  constexpr std::uint64_t NEEDED = INVENTORY_SIZE + APP_ROOT_SIZE + INVENTORY_SIZE + MARGIN;
  struct Case {
    std::uint64_t free;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{NEEDED, true}, {NEEDED - 1, false}, {0, false}}) {
    SCOPED_TRACE(c.free);
    TempDir temp;
    make_app_root(temp / "app");
    ASSERT_TRUE(create_folders(temp / "work"));
    ScopedFreeSpace space(temp.path(), c.free);
    EXPECT_EQ(check_text(manifest_of({INVENTORY_SIZE}), temp / "app", temp / "work"),
              c.passes ? "ok" : shortage(path_to_text(temp.path()), NEEDED, c.free));
  }
}

// What the backup would copy decides the temporary folder's share: seen through the amount
// the message names when the temporary volume has nothing free.
TEST(CheckDiskSpaceTest, CountsTheAppRootAsTheBackupCopiesIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // relative path, size
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"empty app root", {}, 0},
      {"files at every depth", {{"a.txt", 10}, {"b/c.txt", 20}, {"b/d/e/f.bin", 30}}, 60},
      {"top-level inbox in any letter case", {{"updata/p.zip", 900}, {"UPDATA/q.zip", 900}, {"keep.txt", 5}}, 5},
      {"a top-level file named like the inbox", {{"uPdAtA", 900}, {"keep.txt", 5}}, 5},
      {"inbox names below the top are ordinary", {{"sub/updata/x.bin", 40}, {"other/UPDATA", 2}}, 42},
      {"similar top-level names are ordinary", {{"updata2", 3}, {"updat/y.txt", 4}}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    ASSERT_TRUE(create_folders(temp / "app"));
    ASSERT_TRUE(create_folders(temp / "work"));
    bool made = true;
    for (const auto& [path, size] : c.files) {
      write_text(temp / "app" / path, std::string(size, 'x'));
      // Two spellings of one name are one file where names ignore case (Windows).
      made = made && is_file(temp / "app" / path);
    }
    if (!made) continue;
    ScopedFreeSpace app_space(temp / "app", UINT64_MAXIMUM);
    ScopedFreeSpace temp_space(temp / "work", 0);
    EXPECT_EQ(check_text(manifest_of({7}), temp / "app", temp / "work"),
              shortage(path_to_text(temp / "work"), 7 + c.counted + MARGIN, 0));
  }
}

// A delta package's unchanged files are neither staged, backed up nor replaced: only what it
// writes counts, on both volumes.
TEST(CheckDiskSpaceTest, FilesADeltaLeavesInPlaceCountNowhere) {
  TempDir temp;
  make_app_root(temp / "app");  // entry.exe (150 bytes) among APP_ROOT_SIZE
  ASSERT_TRUE(create_folders(temp / "work"));
  UpdateManifest delta = manifest_of({1000});
  delta.files.push_back(ManifestFile{"App/Entry.exe", 150, std::string(64, '0')});
  delta.delta.push_back(DeltaFile{"app/entry.exe", "unchanged", std::string(64, '0'), std::nullopt});
  ScopedFreeSpace app_space(temp / "app", 0);
  {
    ScopedFreeSpace temp_space(temp / "work", 0);
    EXPECT_EQ(check_text(delta, temp / "app", temp / "work"),
              shortage(path_to_text(temp / "work"), 1000 + (APP_ROOT_SIZE - 150) + MARGIN, 0));
  }
  ScopedFreeSpace temp_space(temp / "work", UINT64_MAXIMUM);
  EXPECT_EQ(check_text(delta, temp / "app", temp / "work"), shortage(path_to_text(temp / "app"), 1000 + MARGIN, 0));
}

TEST(CheckDiskSpaceTest, LinksInTheAppRootAreNeitherFollowedNorCounted) {
  TempDir temp;
  write_text(temp / "outside" / "big.bin", std::string(4000, 'b'));
  write_text(temp / "app" / "a.txt", std::string(10, 'a'));
  std::error_code error;
  fs::create_directory_symlink(temp / "outside", temp / "app" / "folder-link", error);
  if (!error) fs::create_symlink(temp / "outside" / "big.bin", temp / "app" / "file-link", error);
  Result<FileStatus> status = file_status(temp / "app" / "folder-link", /*follow_links=*/false);
  if (error || !status || !status->is_link) GTEST_SKIP() << "symbolic links cannot be made here";
  ASSERT_TRUE(create_folders(temp / "work"));
  ScopedFreeSpace app_space(temp / "app", UINT64_MAXIMUM);
  ScopedFreeSpace temp_space(temp / "work", 0);
  EXPECT_EQ(check_text(manifest_of({}), temp / "app", temp / "work"),
            shortage(path_to_text(temp / "work"), 10 + MARGIN, 0));
}

// Sizes near the top of the range must not wrap around to a small need that passes.
TEST(CheckDiskSpaceTest, SumsThatOverflowCountAsTheLargestAmount) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> inventory;
  };
  const std::vector<Case> cases = {
      {"inventory sum wraps", {UINT64_MAXIMUM, 2}},
      {"inventory alone fits, margin wraps", {UINT64_MAXIMUM - MARGIN + 1}},
      {"one largest entry", {UINT64_MAXIMUM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    make_app_root(temp / "app");
    ASSERT_TRUE(create_folders(temp / "work"));
    ScopedFreeSpace app_space(temp / "app", UINT64_MAXIMUM - 1);
    ScopedFreeSpace temp_space(temp / "work", UINT64_MAXIMUM - 1);
    EXPECT_EQ(check_text(manifest_of(c.inventory), temp / "app", temp / "work"),
              shortage(path_to_text(temp / "work"), UINT64_MAXIMUM, UINT64_MAXIMUM - 1));
  }
}

TEST(CheckDiskSpaceTest, AFolderThatCannotBeExaminedFailsWithTheSystemsText) {
  // Windows names a missing last folder "path not found" and Wine "file not found".
  const std::vector<std::string> missing_texts =
      testing::running_on_windows() ? std::vector<std::string>{system_error_text(3), system_error_text(2)}
                   : std::vector<std::string>{system_error_text(ENOENT)};
  struct Case {
    const char* name;
    bool app_missing;
  };
  for (const Case& c : std::vector<Case>{{"temporary folder missing", false}, {"app root missing", true}}) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    make_app_root(temp / "app");
    ASSERT_TRUE(create_folders(temp / "work"));
    const fs::path app_dir = c.app_missing ? temp / "gone" : temp / "app";
    const fs::path temp_dir = c.app_missing ? temp / "work" : temp / "gone";
    // The stand-in covers the missing folders too: the real failure still comes first.
    ScopedFreeSpace space(temp.path(), UINT64_MAXIMUM);
    const std::string text = check_text(manifest_of({1}), app_dir, temp_dir);
    EXPECT_TRUE(std::find(missing_texts.begin(), missing_texts.end(), text) != missing_texts.end()) << text;
  }
}

TEST(VolumeSpaceTest, DescribesTheVolumeOfARealFolder) {
  TempDir temp;
  ASSERT_TRUE(create_folders(temp / "a" / "deeper"));
  ASSERT_TRUE(create_folders(temp / "b"));
  Result<VolumeSpace> a = volume_space(temp / "a" / "deeper");
  Result<VolumeSpace> b = volume_space(temp / "b");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_GT(a->free_bytes, 0u);
  EXPECT_EQ(a->volume_id, b->volume_id);
  EXPECT_EQ(a->display_name, b->display_name);
  // The volume's name is where the folder's path starts: "/", a mount point, or "C:\".
  ASSERT_FALSE(a->display_name.empty());
  const std::string folder_text = path_to_text(temp / "a" / "deeper");
  EXPECT_TRUE(folder_text.starts_with(a->display_name) ||
              (folder_text + (testing::running_on_windows() ? "\\" : "/")).starts_with(a->display_name))
      << a->display_name << " for " << folder_text;
  EXPECT_EQ(a->display_name.ends_with('\\'), testing::running_on_windows()) << a->display_name;
}

TEST(VolumeSpaceTest, TheStandInCoversFoldersBelowItsFolderOnly) {
  TempDir temp;
  for (const char* folder : {"outside", "volume/inner/deep", "volume/other"}) {
    ASSERT_TRUE(create_folders(temp / folder));
  }
  Result<VolumeSpace> real = volume_space(temp / "outside");
  ASSERT_TRUE(real) << real.error().message;
  ScopedFreeSpace outer(temp / "volume", 111);
  ScopedFreeSpace inner(temp / "volume" / "inner" / "", 222);
  struct Case {
    const char* folder;
    std::uint64_t free;  // 0: the real volume
    std::string name;
  };
  const std::vector<Case> cases = {
      {"outside", 0, real->display_name},
      {"volume", 111, path_to_text(temp / "volume")},
      {"volume/other", 111, path_to_text(temp / "volume")},
      {"volume/inner/deep", 222, path_to_text(temp / "volume" / "inner")},
  };
  std::vector<std::uint64_t> identities;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Result<VolumeSpace> space = volume_space(temp / c.folder);
    ASSERT_TRUE(space) << space.error().message;
    EXPECT_EQ(space->display_name, c.name);
    if (c.free != 0) {
      EXPECT_EQ(space->free_bytes, c.free);
    }
    identities.push_back(space->volume_id);
  }
  EXPECT_NE(identities[0], identities[1]);
  EXPECT_EQ(identities[1], identities[2]);
  EXPECT_NE(identities[1], identities[3]);
}

TEST(VolumeSpaceTest, ASmallTmpfsIsNamedByItsMountPointAndFailsTheCheck) {
  if (testing::running_on_windows()) GTEST_SKIP() << "tmpfs is a Linux file system";
  TempDir temp;
  make_app_root(temp / "app");
  const fs::path mount_point = temp / "small";
  testing::SmallTmpfs tmpfs(mount_point);
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  const fs::path work = mount_point / "BrisvaneUpdate" / "txn";
  ASSERT_TRUE(create_folders(work));

  Result<VolumeSpace> volume = volume_space(work);
  ASSERT_TRUE(volume) << volume.error().message;
  EXPECT_EQ(volume->display_name, path_to_text(mount_point));
  EXPECT_LE(volume->free_bytes, 2u * 1024 * 1024);
  Result<VolumeSpace> app_volume = volume_space(temp / "app");
  ASSERT_TRUE(app_volume) << app_volume.error().message;
  EXPECT_NE(volume->volume_id, app_volume->volume_id);

  constexpr std::uint64_t INVENTORY_SIZE = 1024 * 1024;
  EXPECT_EQ(check_text(manifest_of({INVENTORY_SIZE}), temp / "app", work),
            shortage(path_to_text(mount_point), INVENTORY_SIZE + APP_ROOT_SIZE + MARGIN, volume->free_bytes));
}

}  // namespace
}  // namespace brisvane
