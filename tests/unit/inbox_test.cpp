// The inbox: which files are packages, which candidate wins, sidecars and quarantine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>

#include "base/path_ops.h"
#include "intake/inbox.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/deadline.h"
#include "support/package_builder.h"
#include "support/special_file.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::ScopedStateRoot;
using testing::TempDir;
using testing::write_text;

// Sorting frees the tests from the order in which the folder is listed. The order is by byte, so
// ".zip" comes first and "B.ZIP" stands before "a.zip".
std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> result;
  for (const auto& path : paths) result.push_back(path_to_text(path.filename()));
  std::sort(result.begin(), result.end());
  return result;
}

TEST(InboxTest, ListsOnlyZipFilesDirectlyInTheInbox) {
  TempDir inbox;
  // The extension is matched in any case, and a bare ".zip" counts as a package. The names ending
  // in ".failed" and ".sha256" stay out, so a quarantined package is not picked up again, and
  // "sub/d.zip" shows that the scan does not go into folders.
  for (const char* file : {"a.zip", "B.ZIP", "c.Zip", "pkg.zip.failed", "pkg.zip.sha256", "zip",
                           "notes.txt", ".zip", "sub/d.zip"}) {
    write_text(inbox / file, "x");
  }
  // A folder with a package's name must be left out too, so the name alone does not decide.
  ASSERT_TRUE(create_folders(inbox / "folder.zip"));
  auto listed = list_inbox_packages(inbox.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".zip", "B.ZIP", "a.zip", "c.Zip"}));
  // The listing gives paths that include the inbox folder, not bare names, so they can be opened
  // as they are.
  EXPECT_EQ(listed->front().parent_path(), inbox.path());
}

// A FIFO named like a package or a sidecar is no file: the scan passes it by unopened, and a
// FIFO in a sidecar's place refuses the package without being opened for its content.
TEST(InboxTest, FifosNamedLikePackagesOrSidecarsAreNoFiles) {
  if (!testing::special_files_supported()) GTEST_SKIP() << "this system keeps no FIFOs in folders";
  TempDir inbox;
  ScopedStateRoot state(inbox / "state");
  write_text(inbox / "a.zip", "package bytes");
  const std::filesystem::path sidecar = inbox / "a.zip.sha256";
  ASSERT_TRUE(make_special_file(sidecar, testing::SpecialKind::Fifo));
  ASSERT_TRUE(make_special_file(inbox / "b.zip", testing::SpecialKind::Fifo));
  // Declared out here because the timed function fills them and the checks after it read them.
  Result<std::vector<std::filesystem::path>> listed;
  Status verified;
  // Opening a FIFO for reading blocks until a writer comes, so code that opened one would hang
  // rather than fail. The limit of five seconds turns that into a failed check, and the last
  // function releases both FIFOs.
  EXPECT_TRUE(testing::finishes_within(
      std::chrono::seconds(5),
      [&] {
        listed = list_inbox_packages(inbox.path());
        verified = verify_sidecar(inbox / "a.zip");
      },
      [&] {
        testing::release_fifo(sidecar);
        testing::release_fifo(inbox / "b.zip");
      }));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.zip"}));
  // A sidecar that is there but has no content is refused, never taken for none at all.
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, "not a regular file");
  // The absence message says that the check was skipped; logging it here would hide that a sidecar
  // was in place and was refused.
  EXPECT_EQ(state.log_messages().find("[verify] ZIP checksum sidecar is absent"), std::string::npos);
}

TEST(InboxTest, ListingAMissingFolderFails) {
  TempDir temp;
  // A folder that cannot be listed is an error, not an empty list, so a caller can tell a missing
  // inbox from one with no packages.
  EXPECT_FALSE(list_inbox_packages(temp / "missing"));
}

// Sets just the path, version and build id. The path serves as the label by which the test
// recognises the winner.
PackageCandidate candidate(const std::string& name, const std::string& version,
                           std::optional<std::uint64_t> build_id) {
  PackageCandidate c;
  c.zip_path = path_from_text(name);
  c.manifest.version = version;
  c.manifest.build_id = build_id;
  return c;
}

// Versions are compared part by part as numbers, so 1.10.0 beats 1.2.0 although it sorts lower as
// text. The build id matters only between equal versions: 99 does not lift 1.9 above 2.0. "1.3",
// "1.3.0" and "v1.3" are equal, and a missing build id equals 0, so there the last one listed
// wins.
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
  // No candidates gives no choice, and this is not an error.
  EXPECT_FALSE(choose_candidate({}));
}

TEST(InboxTest, SidecarChecks) {
  const std::string content = "package bytes";
  const std::string digest = testing::sha256_of(content);
  std::string upper = digest;
  // Only a to f have an upper case form among hex digits, so the digits 0 to 9 pass unchanged and
  // no locale is involved.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  });
  // The long rows are sized for the 64 KiB (65536 byte) chunk. After 65535 spaces, the first byte
  // of the three-byte wide space is the last of its chunk and the other two open the next. After
  // 65526 line feeds, ten of the 64 digits fall in the first chunk and 54 in the second.
  struct Case {
    const char* name;
    // Nothing means that no sidecar file is written. An empty string means a file without content,
    // which is refused and not treated as absent.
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
      // Sidecars are read in 64 KiB chunks: words, white space and UTF-8 sequences that a
      // chunk's end cuts in two.
      {"wide space across a chunk's end", std::string(65535, ' ') + "\u3000" + digest, std::nullopt},
      {"digest across a chunk's end", std::string(65526, '\n') + digest + "  pkg.zip", std::nullopt},
      {"no-break space ends the word", digest + "\u00a0pkg.zip", std::nullopt},
      {"invalid byte chunks after the digest", digest + " " + std::string(200000, 'a') + "\xff",
       "stream did not contain valid UTF-8"},
      {"sequence cut by the end of the file", digest + " \xe3\x80", "stream did not contain valid UTF-8"},
      {"long first word", digest + digest, "invalid ZIP SHA-256 sidecar"},
  };
  // The first word must be exactly 64 hex digits, so 63 digits, a doubled digest of 128 and a
  // digest glued to "*pkg.zip" all fail alike. UTF-8 is checked to the end of the file: a bad byte
  // 200000 characters after a good digest still refuses the package.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps an earlier sidecar or log from leaking into the next one.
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
    // A line is logged only when the sidecar is absent. A mismatch or a malformed sidecar is
    // reported through the returned error alone, so the log is still "<missing>".
    EXPECT_EQ(state.log_messages(),
              c.sidecar ? std::string("<missing>")
                        : std::string("[verify] ZIP checksum sidecar is absent; relying on the "
                                      "internal file inventory\n"));
  }
}

// The most memory the process has held since the last reset_peak_memory(), or nothing where
// the system does not report it.
std::optional<std::uint64_t> peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label takes six characters. The conversion skips the blanks after it and stops before
    // "kB", so "VmHWM:  2048 kB" gives 2048 * 1024 = 2097152 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 to this file sets the recorded peak back to what the process holds now.
  clear << "5";
  // The stream buffers the digit, so a refused write shows only after the flush. Where the file
  // does not exist, the stream has already failed and the result is false.
  clear.flush();
  return clear.good();
}

// The sidecar is four times as large as the growth allowed, 256 MiB against 64 MiB, so reading it
// whole could not pass. It must still be accepted, since what follows the first word does not
// matter as long as it is valid UTF-8.
TEST(InboxTest, HugeSidecarIsCheckedInBoundedMemory) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  const std::string content = "package bytes";
  write_text(temp / "pkg.zip", content);
  // The digest and the package name, then 256 MiB of NUL bytes (valid UTF-8, no white space)
  // that the file system need not store.
  write_text(temp / "pkg.zip.sha256", testing::sha256_of(content) + "  pkg.zip\n");
  if (!testing::extend_with_zeros(temp / "pkg.zip.sha256", std::uint64_t{256} << 20)) {
    GTEST_SKIP() << "this file system cannot hold a 256 MiB file";
  }
  // The reset comes first, so that memory used by earlier tests does not hide the growth measured
  // here.
  if (!reset_peak_memory() || !peak_memory_bytes()) GTEST_SKIP() << "peak memory is not reported here";
  const std::uint64_t before = *peak_memory_bytes();
  Status result = verify_sidecar(temp / "pkg.zip");
  EXPECT_TRUE(result) << result.error().message;
  // The peak does not fall without another reset, so the unsigned difference cannot wrap.
  EXPECT_LT(*peak_memory_bytes() - before, std::uint64_t{64} << 20);
}

TEST(InboxTest, QuarantineRenamesPackageAndSidecarReplacingOldOnes) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  write_text(temp / "pkg.zip", "new");
  write_text(temp / "pkg.zip.sha256", "sum");
  // A folder with content cannot simply be replaced by renaming a file onto it, so the quarantine
  // has to clear it out of the way.
  write_text(temp / "pkg.zip.failed" / "inside", "an old folder in the way");
  write_text(temp / "pkg.zip.failed.sha256", "old sum");
  ASSERT_TRUE(quarantine_package(temp / "pkg.zip"));
  EXPECT_FALSE(path_exists(temp / "pkg.zip"));
  EXPECT_FALSE(path_exists(temp / "pkg.zip.sha256"));
  EXPECT_EQ(read_text(temp / "pkg.zip.failed"), "new");
  // The sidecar's new name is built from the package's new name, "pkg.zip.failed" plus ".sha256",
  // so the two still belong together.
  EXPECT_EQ(read_text(temp / "pkg.zip.failed.sha256"), "sum");
  EXPECT_EQ(state.log_messages(), "[quarantine] " + path_to_text(temp / "pkg.zip.failed") + "\n");
}

// Failures never pile up: each quarantine keeps the newest three quarantined packages (by the
// time they were quarantined, not downloaded) and removes older ones with their sidecars.
TEST(InboxTest, QuarantineKeepsTheNewestThree) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  const auto now = std::chrono::system_clock::now();
  // Quarantined an hour, two, three and four hours ago; the folder and the other file are
  // not quarantined packages.
  for (int hours = 1; hours <= 4; ++hours) {
    const std::filesystem::path old = temp / ("old-" + std::to_string(hours) + ".zip.FAILED");
    write_text(old, "old");
    write_text(with_suffix(old, ".sha256"), "sum");
    ASSERT_TRUE(set_last_written_at(old, now - std::chrono::hours(hours)));
  }
  write_text(temp / "folder.zip.failed" / "inside", "a folder");
  write_text(temp / "notes.txt", "notes");
  // Downloaded long ago, quarantined now.
  write_text(temp / "pkg.zip", "new");
  // If the rename kept this time, the new package would be the oldest of five and the first to go.
  // Quarantining must therefore renew it.
  ASSERT_TRUE(set_last_written_at(temp / "pkg.zip", now - std::chrono::hours(100)));

  ASSERT_TRUE(quarantine_package(temp / "pkg.zip"));

  std::vector<std::string> left;
  const Result<std::vector<DirEntry>> entries = list_directory(temp.path());
  ASSERT_TRUE(entries) << entries.error().message;
  for (const DirEntry& entry : *entries) left.push_back(path_to_text(entry.name));
  std::sort(left.begin(), left.end());
  // The new package, old-1 and old-2 make up the three that stay. Old-3 and old-4 go together with
  // their sidecars, while the folder and the text file are neither counted nor touched.
  EXPECT_EQ(left, (std::vector<std::string>{"folder.zip.failed", "notes.txt", "old-1.zip.FAILED",
                                            "old-1.zip.FAILED.sha256", "old-2.zip.FAILED",
                                            "old-2.zip.FAILED.sha256", "pkg.zip.failed", "state"}));
  const std::string removed = "[quarantine] removed the older quarantined package ";
  // The quarantine itself is logged first, then the removals from the newer to the older package.
  EXPECT_EQ(state.log_messages(), "[quarantine] " + path_to_text(temp / "pkg.zip.failed") + "\n" + removed +
                                      path_to_text(temp / "old-3.zip.FAILED") + "\n" + removed +
                                      path_to_text(temp / "old-4.zip.FAILED") + "\n");
}

// A package that has gone in the meantime counts as success and leaves no log line, so a caller
// need not check for it beforehand.
TEST(InboxTest, QuarantineOfAVanishedPackageDoesNothing) {
  TempDir temp;
  ScopedStateRoot state(temp / "state");
  EXPECT_TRUE(quarantine_package(temp / "gone.zip"));
  EXPECT_EQ(state.log_messages(), "<missing>");
}

}  // namespace
}  // namespace brisvane
