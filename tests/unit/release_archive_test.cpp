// Tests of the release archive writer: reproducible bytes, entry options, sidecar, refusals, command line.
#include "release/release_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "support/test_support.h"
#include "zip/zip_reader.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Larger than one compression chunk, so an entry is written in several pieces.
std::string program_bytes() {
  // The bytes come from a fixed start value, so each run gets the same content. The loop stops at
  // the first append that reaches 307200 bytes; the longest piece, "section 12\n", has 11, so the
  // result has at most 307210.
  std::string bytes = "MZ";
  for (std::uint32_t x = 1; bytes.size() < 300 * 1024;) {
    // Unsigned 32-bit arithmetic wraps, which keeps the sequence well defined. The first step
    // gives 1664525 + 1013904223 = 1015568748, a multiple of 4, so its top byte 60 is appended as
    // '<'. The remainders by 4 then run 3, 2, 1, 0 and repeat: three text lines, then one raw
    // byte.
    x = x * 1664525 + 1013904223;
    bytes += (x % 4 == 0) ? std::string(1, static_cast<char>(x >> 24)) : "section " + std::to_string(x % 13) + "\n";
  }
  return bytes;
}

// The entry name and the source path are separate because they may differ: bin/Tool.EXE is packed
// as Tool.EXE. The content is kept so that it can be compared with what is read back from the
// archive.
struct InputFile {
  const char* name;
  const char* source;  // below the input folder
  std::string content;
};

// Built once, on the first call, so both input folders and the later comparison use the same
// content. The order matters: entry i of the archive is compared with element i here.
const std::vector<InputFile>& input_files() {
  static const std::vector<InputFile> files = {
      {"brisvane-updater.exe", "bin/brisvane-updater.exe", program_bytes()},
      {"Tool.EXE", "bin/Tool.EXE", "MZ tool"},
      {"README.md", "README.md", "# Brisvane\n"},
      {"docs/pack.md", "docs/pack.md", "# Packing\n"},
  };
  return files;
}

// Writes the inputs below `folder` with the given file time and permissions.
std::vector<ReleaseEntry> lay_out_inputs(const fs::path& folder, fs::file_time_type when, fs::perms perms) {
  std::vector<ReleaseEntry> entries;
  for (const InputFile& file : input_files()) {
    const fs::path path = folder / file.source;
    write_text(path, file.content);
    // The time is set after the content, because writing the file would renew it.
    fs::last_write_time(path, when);
    fs::permissions(path, perms);
    entries.push_back({file.name, path});
  }
  return entries;
}

// GoogleTest builds a new fixture for each test, so no test sees files that another one left in
// dir_.
class ReleaseArchiveTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(ReleaseArchiveTest, SameContentGivesIdenticalBytesWhateverTheFileTimesAndModes) {
  const auto now = fs::file_time_type::clock::now();
  // The two input sets lie 400 days apart and have modes 0600 and 0740. A time or mode taken over
  // from the files would therefore make the archives differ.
  const auto first_inputs = lay_out_inputs(dir_ / "first", now - std::chrono::hours(24 * 400),
                                           fs::perms::owner_read | fs::perms::owner_write);
  const auto second_inputs = lay_out_inputs(dir_ / "second", now, fs::perms::owner_all | fs::perms::group_read);

  // Separate folders let both archives have the same file name, release.zip.
  fs::create_directories(dir_ / "out-a");
  fs::create_directories(dir_ / "out-b");
  auto first = write_release_archive(dir_ / "out-a" / "release.zip", first_inputs);
  ASSERT_TRUE(first) << first.error().message;
  auto second = write_release_archive(dir_ / "out-b" / "release.zip", second_inputs);
  ASSERT_TRUE(second) << second.error().message;

  const std::string bytes = read_text(first->archive);
  // Comparing inside EXPECT_TRUE makes a mismatch print the short message instead of the bytes of
  // both archives.
  EXPECT_TRUE(bytes == read_text(second->archive)) << "the archives differ";
  EXPECT_EQ(first->sha256, second->sha256);
  // The sidecar is one line in the form that sha256sum writes: the digest, two spaces and the file
  // name without its folder.
  EXPECT_EQ(read_text(first->sidecar), first->sha256 + "  release.zip\n");
  EXPECT_EQ(first->sidecar, dir_ / "out-a" / "release.zip.sha256");
  // The digest is taken again from the file on disk, so the returned one must belong to the
  // finished archive and not to some earlier state of it.
  auto digest = file_sha256(first->archive);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, first->sha256);
  EXPECT_FALSE(fs::exists(dir_ / "out-a" / "release.zip.partial"));

  // The entries come back in the given order with their content and the fixed options.
  auto archive = ZipArchive::open_bytes(bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entry_count(), input_files().size());
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << entry.error().message;
    const InputFile& file = input_files()[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(entry->name, file.name);
    EXPECT_EQ(entry->method, ZIP_METHOD_DEFLATE);
    EXPECT_EQ(entry->modified, ZipDosTime{});
    // Both spellings are tested because the inputs hold one of each, brisvane-updater.exe and
    // Tool.EXE.
    const bool program = entry->name.ends_with(".exe") || entry->name.ends_with(".EXE");
    // In octal, 0100000 marks a regular file and 755 or 644 are its permissions. They follow from
    // the entry's name: the program gets 755 although its source here had mode 0600.
    EXPECT_EQ(entry->unix_mode, program ? 0100755u : 0100644u);
    auto content = archive->read_entry(*entry);
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_TRUE(*content == file.content);
  }
}

// The second call finds an archive and a sidecar already at its paths. Both must be replaced
// together, since a sidecar left from the first build would hold the wrong digest for the second.
TEST_F(ReleaseArchiveTest, RebuildReplacesTheArchiveAndItsSidecar) {
  write_text(dir_ / "a.txt", "first");
  const fs::path output = dir_ / "release.zip";
  auto first = write_release_archive(output, {{"a.txt", dir_ / "a.txt"}});
  ASSERT_TRUE(first) << first.error().message;
  write_text(dir_ / "a.txt", "second");
  auto second = write_release_archive(output, {{"a.txt", dir_ / "a.txt"}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(first->sha256, second->sha256);
  EXPECT_EQ(read_text(second->sidecar), second->sha256 + "  release.zip\n");
}

TEST_F(ReleaseArchiveTest, BadEntriesAreRefusedBeforeAnythingIsWritten) {
  write_text(dir_ / "a.txt", "a");
  fs::create_directories(dir_ / "folder");
  // This file exists, so the cases that use it can be refused only for their names.
  const fs::path a = dir_ / "a.txt";
  struct Case {
    const char* what;
    std::vector<ReleaseEntry> entries;
    std::string message;
  };
  // Names are compared without regard to case, and the message quotes the later spelling:
  // README.md followed by readme.md reports readme.md.
  const std::vector<Case> cases = {
      {"no entries", {}, "a release archive needs at least one entry"},
      {"empty name", {{"", a}}, "release entry name is not a plain relative path: "},
      {"absolute name", {{"/a.txt", a}}, "release entry name is not a plain relative path: /a.txt"},
      {"parent piece", {{"docs/../a.txt", a}}, "release entry name is not a plain relative path: docs/../a.txt"},
      {"backslash", {{"docs\\a.txt", a}}, "release entry name is not a plain relative path: docs\\a.txt"},
      {"empty piece", {{"docs//a.txt", a}}, "release entry name is not a plain relative path: docs//a.txt"},
      {"folder name", {{"docs/", a}}, "release entry name is not a plain relative path: docs/"},
      {"drive", {{"C:a.txt", a}}, "release entry name is not a plain relative path: C:a.txt"},
      {"same name in another case", {{"README.md", a}, {"readme.md", a}}, "release entry named twice: readme.md"},
      {"missing source", {{"b.txt", dir_ / "b.txt"}},
       "release entry b.txt: " + (dir_ / "b.txt").generic_string() + " is not a file"},
      {"folder source", {{"b.txt", dir_ / "folder"}},
       "release entry b.txt: " + (dir_ / "folder").generic_string() + " is not a file"},
  };
  // An earlier archive and its sidecar stay as they were.
  const fs::path output = dir_ / "release.zip";
  // All cases share this output, so a refusal that came after the first write would show as a
  // changed archive or sidecar.
  write_text(output, "earlier archive");
  write_text(dir_ / "release.zip.sha256", "earlier sidecar");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = write_release_archive(output, c.entries);
    ASSERT_FALSE(written);
    std::string message = written.error().message;
    // Paths in messages may use either separator, depending on the platform. Both sides are
    // brought to '/', so this comparison does not tell docs\a.txt from docs/a.txt.
    std::replace(message.begin(), message.end(), '\\', '/');
    std::string expected = c.message;
    std::replace(expected.begin(), expected.end(), '\\', '/');
    EXPECT_EQ(message, expected);
    EXPECT_EQ(read_text(output), "earlier archive");
    EXPECT_EQ(read_text(dir_ / "release.zip.sha256"), "earlier sidecar");
  }
}

TEST_F(ReleaseArchiveTest, FailedWriteLeavesNoSidecarBesideTheArchive) {
  // A folder in place of the temporary archive makes the write itself fail, after the checks.
  write_text(dir_ / "a.txt", "a");
  const fs::path output = dir_ / "release.zip";
  write_text(output, "earlier archive");
  write_text(dir_ / "release.zip.sha256", "earlier sidecar");
  fs::create_directories(dir_ / "release.zip.partial");
  auto written = write_release_archive(output, {{"a.txt", dir_ / "a.txt"}});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("cannot write ")) << written.error().message;
  // Unlike a refused entry, a failed write takes the earlier sidecar away, so no old digest stands
  // beside an archive whose state is in doubt.
  EXPECT_FALSE(fs::exists(dir_ / "release.zip.sha256"));
  // The folder is empty, so a cleanup with a plain remove would have deleted it. It has to
  // survive.
  EXPECT_TRUE(fs::is_directory(dir_ / "release.zip.partial"));
}

TEST(ReleaseZipCliTest, ParsesEntriesAndReportsFailures) {
  testing::TempDir dir;
  write_text(dir / "README.md", "# Brisvane\n");
  const std::string output = (dir / "release.zip").string();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string usage = "usage: brisvane-release-zip OUTPUT NAME=FILE...\n";
  // Code 2 means that the arguments could not be understood, and the usage follows any message.
  // Code 1 means that they were understood but the archive was refused, and the usage is left out.
  const std::vector<Case> cases = {
      {"no arguments", {}, 2, usage},
      {"no entries", {output}, 2, usage},
      {"no equals sign", {output, "README.md"}, 2, "brisvane-release-zip: expected NAME=FILE: README.md\n" + usage},
      {"empty name", {output, "=README.md"}, 2, "brisvane-release-zip: expected NAME=FILE: =README.md\n" + usage},
      {"empty file", {output, "README.md="}, 2, "brisvane-release-zip: expected NAME=FILE: README.md=\n" + usage},
      {"bad entry", {output, "../README.md=" + (dir / "README.md").string()}, 1,
       "brisvane-release-zip: release entry name is not a plain relative path: ../README.md\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out, err;
    EXPECT_EQ(run_release_zip_cli(c.args, out, err), c.code);
    // A failing run leaves standard output empty, so a script reading it never takes an error for
    // a result.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }

  std::ostringstream out, err;
  ASSERT_EQ(run_release_zip_cli({output, "README.md=" + (dir / "README.md").string()}, out, err), 0) << err.str();
  auto digest = file_sha256(dir / "release.zip");
  ASSERT_TRUE(digest);
  // Standard output names the archive by the path as given, while the sidecar checked below holds
  // the bare file name.
  EXPECT_EQ(out.str(), output + "\n" + *digest + "  SHA-256\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(read_text(dir / "release.zip.sha256"), *digest + "  release.zip\n");
}

}  // namespace
}  // namespace brisvane
