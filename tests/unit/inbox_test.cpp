// The inbox: which files are packages, which candidate wins, sidecars and quarantine.
#include <gtest/gtest.h>

#include <algorithm>

#include "intake/inbox.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/package_builder.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::ScopedStateRoot;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> result;
  for (const auto& path : paths) result.push_back(path_to_text(path.filename()));
  std::sort(result.begin(), result.end());
  return result;
}

TEST(InboxTest, ListsOnlyZipFilesDirectlyInTheInbox) {
  TempDir inbox;
  for (const char* file : {"a.zip", "B.ZIP", "c.Zip", "pkg.zip.failed", "pkg.zip.sha256", "zip",
                           "notes.txt", ".zip", "sub/d.zip"}) {
    write_text(inbox / file, "x");
  }
  ASSERT_TRUE(create_folders(inbox / "folder.zip"));
  auto listed = list_inbox_packages(inbox.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".zip", "B.ZIP", "a.zip", "c.Zip"}));
  EXPECT_EQ(listed->front().parent_path(), inbox.path());
}

TEST(InboxTest, ListingAMissingFolderFails) {
  TempDir temp;
  EXPECT_FALSE(list_inbox_packages(temp / "missing"));
}

PackageCandidate candidate(const std::string& name, const std::string& version,
                           std::optional<std::uint64_t> build_id) {
  PackageCandidate c;
  c.zip_path = path_from_text(name);
  c.manifest.version = version;
  c.manifest.build_id = build_id;
  return c;
}

TEST(InboxTest, ChoosesTheGreatestAndTheLastAmongEquals) {
  struct Case {
    const char* name;
    std::vector<PackageCandidate> candidates;
    std::string chosen;
  } cases[] = {
      {"version order is numeric",
       {candidate("a", "1.10.0", {}), candidate("b", "1.2.0", {})}, "a"},
      {"build id breaks a version tie",
       {candidate("a", "1.3.0", {}), candidate("b", "1.3.0", 7)}, "b"},
      {"missing build id counts as zero",
       {candidate("a", "1.3.0", 7), candidate("b", "1.3.0", {})}, "a"},
      {"equal: the last listed wins",
       {candidate("a", "1.3", {}), candidate("b", "1.3.0", 0), candidate("c", "v1.3", {})}, "c"},
      {"greatest first stays chosen",
       {candidate("a", "2.0", {}), candidate("b", "1.0", {}), candidate("c", "1.9", 99)}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_candidate(c.candidates);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(path_to_text(chosen->zip_path), c.chosen);
  }
  EXPECT_FALSE(choose_candidate({}));
}

TEST(InboxTest, SidecarChecks) {
  const std::string content = "package bytes";
  const std::string digest = testing::sha256_of(content);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  });
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;
    std::optional<std::string> expected;  // nothing: accepted
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"digest alone", digest, std::nullopt},
      {"checksum-tool form in upper case", upper + "  pkg.zip\n", std::nullopt},
      {"leading white space", "\n\t " + digest, std::nullopt},
      {"63 digits", digest.substr(1) + "  pkg.zip", "invalid ZIP SHA-256 sidecar"},
      {"empty", "", "invalid ZIP SHA-256 sidecar"},
      {"glued to the name", digest + "*pkg.zip", "invalid ZIP SHA-256 sidecar"},
      {"other content", testing::sha256_of("other"), "ZIP SHA-256 does not match its sidecar"},
      {"not UTF-8", digest + " \xff", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    ScopedStateRoot state(temp / "state");
    write_text(temp / "pkg.zip", content);
    if (c.sidecar) write_text(temp / "pkg.zip.sha256", *c.sidecar);
    Status result = verify_sidecar(temp / "pkg.zip");
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.expected);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
    EXPECT_EQ(state.log_messages(),
              c.sidecar ? std::string("<missing>")
                        : std::string("[verify] ZIP checksum sidecar is absent; relying on the "
                                      "internal file inventory\n"));
  }
}

TEST(InboxTest, QuarantineRenamesPackageAndSidecarReplacingOldOnes) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  write_text(temp / "pkg.zip", "new");
  write_text(temp / "pkg.zip.sha256", "sum");
  write_text(temp / "pkg.zip.failed" / "inside", "an old folder in the way");
  write_text(temp / "pkg.zip.failed.sha256", "old sum");
  ASSERT_TRUE(quarantine_package(temp / "pkg.zip"));
  EXPECT_FALSE(path_exists(temp / "pkg.zip"));
  EXPECT_FALSE(path_exists(temp / "pkg.zip.sha256"));
  EXPECT_EQ(read_text(temp / "pkg.zip.failed"), "new");
  EXPECT_EQ(read_text(temp / "pkg.zip.failed.sha256"), "sum");
  EXPECT_EQ(state.log_messages(), "[quarantine] " + path_to_text(temp / "pkg.zip.failed") + "\n");
}

TEST(InboxTest, QuarantineOfAVanishedPackageDoesNothing) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  EXPECT_TRUE(quarantine_package(temp / "gone.zip"));
  EXPECT_EQ(state.log_messages(), "<missing>");
}

}  // namespace
}  // namespace brisvane
