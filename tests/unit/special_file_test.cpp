// FIFOs, sockets and devices where the agent expects regular files: the file services tell
// them apart and refuse to open them at once, never waiting for another program.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "platform/file_system.h"
#include "support/deadline.h"
#include "support/special_file.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::finishes_within;
using testing::release_fifo;
using testing::SpecialKind;
using testing::TempDir;
using testing::write_text;

// Far longer than any refusal takes, far shorter than the run's own timeout.
constexpr std::chrono::milliseconds LIMIT{5000};

TEST(SpecialFileTest, StatusAndListingTellThemApart) {
  TempDir temp;
  write_text(temp / "file.txt", "text");
  ASSERT_TRUE(create_folders(temp / "folder"));
  if (!testing::special_files_supported()) GTEST_SKIP() << "this system keeps no FIFOs or sockets in folders";
  std::vector<std::string> specials;
  for (SpecialKind kind : {SpecialKind::Fifo, SpecialKind::Socket}) {
    specials.emplace_back(special_kind_name(kind));
    ASSERT_TRUE(make_special_file(temp / specials.back(), kind));
  }

  for (const std::string& name : specials) {
    SCOPED_TRACE(name);
    for (bool follow : {false, true}) {
      Result<FileStatus> status = file_status(temp / name, follow);
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_TRUE(status->is_special);
      EXPECT_FALSE(status->is_regular || status->is_directory || status->is_link);
    }
    EXPECT_FALSE(is_file(temp / name));
  }
  Result<std::vector<DirEntry>> entries = list_directory(temp.path());
  ASSERT_TRUE(entries) << entries.error().message;
  for (const DirEntry& entry : *entries) {
    SCOPED_TRACE(entry.name.string());
    const bool special = entry.name != "file.txt" && entry.name != "folder";
    EXPECT_EQ(entry.status.is_special, special);
    if (special) {
      EXPECT_EQ(entry.size, 0u);
    }
  }
}

// Every way the agent opens a file by its path, on each kind of special file. Opening a FIFO
// would wait for a writer (or reader) that never comes, a socket cannot be opened at all,
// and a device's content may never end: each is refused with one message, at once.
TEST(SpecialFileTest, EveryOpenerRefusesThemAtOnce) {
  TempDir temp;
  write_text(temp / "regular.txt", "text");
  struct Target {
    std::string name;
    fs::path path;
    bool copy_onto_refused;
  };
  // Windows copies onto a device as its system copy does; the agent never copies onto one.
  std::vector<Target> targets = {{"device", testing::device_path(), testing::special_files_supported()}};
  if (testing::special_files_supported()) {
    for (SpecialKind kind : {SpecialKind::Fifo, SpecialKind::Socket}) {
      const std::string name(special_kind_name(kind));
      ASSERT_TRUE(make_special_file(temp / name, kind));
      targets.push_back({name, temp / name, true});
    }
  }
  struct Opener {
    std::string name;
    std::function<Status(const fs::path&)> open;
  };
  auto status_of = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Opener> openers = {
      {"open_read", [&](const fs::path& p) { return status_of(File::open_read(p)); }},
      {"read_file", [&](const fs::path& p) { return status_of(read_file(p)); }},
      {"file_sha256", [&](const fs::path& p) { return status_of(file_sha256(p)); }},
      {"copy from", [&](const fs::path& p) { return copy_file_to(p, temp / "copy.txt"); }},
      {"create", [&](const fs::path& p) { return status_of(File::create(p)); }},
      {"write_file", [&](const fs::path& p) { return write_file(p, "x"); }},
      {"append_to_file", [&](const fs::path& p) { return append_to_file(p, "x"); }},
      {"copy onto", [&](const fs::path& p) { return copy_file_to(temp / "regular.txt", p); }},
  };
  for (const Target& target : targets) {
    for (const Opener& opener : openers) {
      if (opener.name == "copy onto" && !target.copy_onto_refused) continue;
      SCOPED_TRACE(target.name + ", " + opener.name);
      Status opened;
      EXPECT_TRUE(finishes_within(LIMIT, [&] { opened = opener.open(target.path); },
                                  [&] { release_fifo(target.path); }));
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, "not a regular file");
      EXPECT_FALSE(path_exists(temp / "copy.txt"));
    }
  }
}

}  // namespace
}  // namespace brisvane
