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
#include <optional>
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

// An app root whose files, however large, need no room: nothing of it is copied.
void make_app_root(const fs::path& root) {
  write_text(root / "app-product.json", std::string(100, 'm'));
  write_text(root / "app" / "entry.exe", std::string(150, 'e'));
  write_text(root / "updata" / "pkg.zip", std::string(5000, 'z'));
}

// The staged files are what the update writes: on the volume of its workspace (the app root's
// own), with the margin. A delta's unchanged files are not staged.
TEST(CheckDiskSpaceTest, TheWorkVolumeMustHoldTheStagedFiles) {
  constexpr std::uint64_t NEEDED = 3000 + MARGIN;
  UpdateManifest delta = manifest_of({1000, 2000});
  delta.files.push_back(ManifestFile{"App/Entry.exe", 150000, std::string(64, '0')});
  delta.delta.push_back(DeltaFile{"app/entry.exe", "unchanged", std::string(64, '0'), std::nullopt});
  struct Case {
    const char* name;
    UpdateManifest manifest;
    std::uint64_t free;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"exactly enough", manifest_of({1000, 2000}), NEEDED, true},
      {"one byte short", manifest_of({1000, 2000}), NEEDED - 1, false},
      {"nothing free", manifest_of({1000, 2000}), 0, false},
      {"a delta's unchanged file is not staged", delta, NEEDED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    make_app_root(temp / "app");
    ASSERT_TRUE(create_folders(temp / "app" / "updata" / "work"));
    ScopedFreeSpace space(temp.path(), c.free);
    EXPECT_EQ(check_text(c.manifest, temp / "app", temp / "app" / "updata" / "work"),
              c.passes ? "ok" : shortage(path_to_text(temp.path()), NEEDED, c.free));
  }
}

// Should the app root lie on another volume than the workspace all the same, that volume keeps
// its margin; the staged files count on the workspace's alone.
TEST(CheckDiskSpaceTest, AnAppRootOnAnotherVolumeKeepsItsMargin) {
  TempDir temp;
  make_app_root(temp / "app-volume" / "app");
  ASSERT_TRUE(create_folders(temp / "work-volume" / "work"));
  ScopedFreeSpace work_space(temp / "work-volume", UINT64_MAXIMUM);
  {
    ScopedFreeSpace app_space(temp / "app-volume", MARGIN);
    EXPECT_EQ(check_text(manifest_of({1000}), temp / "app-volume" / "app", temp / "work-volume" / "work"), "ok");
  }
  ScopedFreeSpace app_space(temp / "app-volume", MARGIN - 1);
  EXPECT_EQ(check_text(manifest_of({1000}), temp / "app-volume" / "app", temp / "work-volume" / "work"),
            shortage(path_to_text(temp / "app-volume"), MARGIN, MARGIN - 1));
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

TEST(CheckDiskSpaceTest, AFolderThatCannotBeExaminedFailsNamingItWithTheSystemsText) {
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
    const Status status = check_disk_space(manifest_of({1}), app_dir, temp_dir);
    ASSERT_FALSE(status);
    const std::string& text = status.error().message;
    // Named by its volume's root on Windows; on POSIX by the folder, whose volume is not known.
    const std::string volume = testing::running_on_windows() ? "" : path_to_text(temp / "gone");
    const std::string start = "cannot measure the free space of " + volume;
    EXPECT_TRUE(text.starts_with(start)) << text;
    EXPECT_TRUE(std::any_of(missing_texts.begin(), missing_texts.end(),
                            [&](const std::string& missing) { return text.ends_with(": " + missing); }))
        << text;
    EXPECT_NE(status.error().kind, ErrorKind::NoSpace);
  }
}

// A volume the system can measure but not describe (a drive mapped without volume information)
// is measured all the same; one it cannot measure fails as such, never as a full volume.
TEST(CheckDiskSpaceTest, OnlyTheFreeSpaceMustBeMeasurable) {
  struct Case {
    const char* name;
    bool describable;
    bool measurable;
  };
  const Case cases[] = {
      {"described and measured", true, true},
      {"measured, not described", false, true},
      {"described, not measured", true, false},
      {"neither described nor measured", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    make_app_root(temp / "app");
    const fs::path work = temp / "app" / "updata" / "work";
    ASSERT_TRUE(create_folders(work));
    std::optional<ScopedFileFault> undescribed;
    if (!c.describable) {
      undescribed.emplace(FileFault{.operation = FileOperation::DescribeVolume, .failures = 1000, .error_code = 1,
                                    .path = temp.path(), .below = true});
    }
    Result<VolumeSpace> described = volume_space(work);
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_GT(described->free_bytes, 0u);
    if (!c.describable) {
      // Windows still knows the volume's root; POSIX names the folder its device was not told for.
      Result<fs::path> resolved = canonical_path(work);
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(described->display_name, path_to_text(testing::running_on_windows() ? work.root_path() : *resolved));
    }
    const int error = 1;
    std::optional<ScopedFileFault> unmeasured;
    if (!c.measurable) {
      unmeasured.emplace(FileFault{.operation = FileOperation::MeasureSpace, .failures = 1000, .error_code = error,
                                   .path = temp.path(), .below = true});
    }
    const Status status = check_disk_space(manifest_of({1000}), temp / "app", work);
    if (c.measurable) {
      EXPECT_TRUE(status) << status.error().message;
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "cannot measure the free space of " + described->display_name + ": " + system_error_text(error));
    EXPECT_EQ(status.error().kind, ErrorKind::Other);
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
  EXPECT_EQ(a->volume_key, b->volume_key);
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
  std::vector<std::string> identities;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Result<VolumeSpace> space = volume_space(temp / c.folder);
    ASSERT_TRUE(space) << space.error().message;
    EXPECT_EQ(space->display_name, c.name);
    if (c.free != 0) {
      EXPECT_EQ(space->free_bytes, c.free);
    }
    identities.push_back(space->volume_key);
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
  EXPECT_NE(volume->volume_key, app_volume->volume_key);

  constexpr std::uint64_t INVENTORY_SIZE = 1024 * 1024;
  EXPECT_EQ(check_text(manifest_of({INVENTORY_SIZE}), temp / "app", work),
            shortage(path_to_text(mount_point), INVENTORY_SIZE + MARGIN, volume->free_bytes));
}

}  // namespace
}  // namespace brisvane
