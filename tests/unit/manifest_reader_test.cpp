// Reading the manifest out of real packages, and refusing malformed ones with exact messages.
#include <gtest/gtest.h>

#include "intake/manifest_reader.h"
#include "platform/path_text.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "unit/zip_fixture.h"

namespace brisvane {
namespace {

using testing::build_zip;
using testing::deflated_entry;
using testing::FixtureEntry;
using testing::stored_entry;
using testing::TempDir;

// The text of a valid manifest for version 2.0.0, shared by the tests below. It lists the three
// files of default_payload, though the archives made here hold at most one of them.
const std::string kManifest =
    format_update_manifest(testing::make_manifest("2.0.0", testing::default_payload("2.0.0")));

// Writes the entries as a ZIP into a temporary folder and reads it back. The folder object ends
// with this call, so callers look at the manifest, the entry name or the error and leave the
// candidate's zip_path alone.
Result<PackageCandidate> read_fixture(const std::vector<FixtureEntry>& entries) {
  TempDir temp;
  testing::write_fixture_file(temp / "pkg.zip", build_zip(entries));
  return read_package_manifest(temp / "pkg.zip");
}

// The expected names show what the reader normalizes: a leading slash goes and backslashes become
// slashes, but the letter case of the archive stays, even though the search itself ignores case.
TEST(ManifestReaderTest, FindsTheManifestAtAnyDepth) {
  struct Case {
    const char* name;
    std::string folder;
    std::string entry_name;
    std::string manifest_entry;
  } cases[] = {
      {"top level", "", "update-info.json", "update-info.json"},
      {"in a folder in upper case", "", "Release/UPDATE-INFO.JSON", "Release/UPDATE-INFO.JSON"},
      {"leading slash dropped", "", "/update-info.json", "update-info.json"},
      {"backslashes", "", "pkg\\update-info.json", "pkg/update-info.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = read_fixture({stored_entry(c.entry_name, kManifest),
                                   deflated_entry("Brisvane Windows.exe", "launcher 2.0.0")});
    // A failed ASSERT leaves the whole test, which keeps the lines below from using a candidate
    // that is not there.
    ASSERT_TRUE(candidate) << candidate.error().message;
    EXPECT_EQ(relative_path_text(candidate->manifest_entry), c.manifest_entry);
    EXPECT_EQ(candidate->manifest.version, "2.0.0");
    // The archive holds one payload entry, the launcher, yet the manifest lists three files.
    // Reading does not compare the inventory with the entries.
    EXPECT_EQ(candidate->manifest.files.size(), 3u);
  }
}

TEST(ManifestReaderTest, ReadsPackagesOfEveryMethod) {
  for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd}) {
    SCOPED_TRACE(static_cast<int>(method));
    TempDir temp;
    // The package goes through the shared package builder rather than hand-made entries. With the
    // folder set to "release", the manifest is expected inside that folder.
    testing::PackageSpec package = testing::make_package_spec("2.0.0");
    package.method = method;
    package.folder = "release";
    testing::write_package(temp / "pkg.zip", package);
    auto candidate = read_package_manifest(temp / "pkg.zip");
    ASSERT_TRUE(candidate) << candidate.error().message;
    EXPECT_EQ(relative_path_text(candidate->manifest_entry), "release/update-info.json");
    EXPECT_EQ(candidate->zip_path, temp / "pkg.zip");
  }
}

TEST(ManifestReaderTest, RefusesMalformedPackages) {
  FixtureEntry bad_crc = stored_entry("update-info.json", kManifest);
  // Flipping one bit of the recorded checksum leaves the content a valid manifest, so nothing but
  // the checksum comparison can refuse it.
  bad_crc.crc32 ^= 1;
  FixtureEntry encrypted = stored_entry("payload.bin", "secret");
  // Bit 0 of the general purpose flags marks a ZIP entry as encrypted.
  encrypted.flags |= 1;
  FixtureEntry aes = stored_entry("payload.bin", "secret");
  // ZIP uses method 99 to mark AES encryption, and the reader answers it with the same password
  // message as the flag above.
  aes.method = 99;
  FixtureEntry unknown = stored_entry("payload.bin", "data");
  // A method the reader cannot decompress. The entry is plain payload, so the case shows that
  // payload entries are checked too, not just the manifest.
  unknown.method = 14;
  FixtureEntry oversized = stored_entry("update-info.json", kManifest);
  // The declared size alone is raised; the content is still the short manifest. The refusal
  // therefore rests on what the archive declares.
  oversized.uncompressed_size = MAX_MANIFEST_SIZE + 1;
  // The order of entries matters. A broken first manifest is reported before the second one is
  // noticed, at column 20, the closing brace of {"formatVersion": 1}. An unsafe name is refused on
  // either side of a good manifest, so the scan does not stop once the manifest is found.
  struct Case {
    const char* name;
    std::vector<FixtureEntry> entries;
    std::string expected;
  } cases[] = {
      {"no manifest", {stored_entry("a.txt", "a")}, "the ZIP does not contain update-info.json"},
      {"two manifests", {stored_entry("update-info.json", kManifest),
                         stored_entry("old/update-info.json", kManifest)},
       "the ZIP contains more than one update-info.json"},
      {"same manifest twice in other spelling", {stored_entry("update-info.json", kManifest),
                                                 stored_entry("./UPDATE-INFO.json", kManifest)},
       "the ZIP contains more than one update-info.json"},
      {"first manifest broken", {stored_entry("update-info.json", "{\"formatVersion\": 1}"),
                                 stored_entry("b/update-info.json", kManifest)},
       "missing field `product` at line 1 column 20"},
      {"unsafe name after the manifest", {stored_entry("update-info.json", kManifest),
                                          stored_entry("../evil.dll", "x")},
       "unsafe ZIP path: ../evil.dll"},
      {"unsafe name before the manifest", {stored_entry("C:/evil.dll", "x"),
                                           stored_entry("update-info.json", kManifest)},
       "unsafe ZIP path: C:/evil.dll"},
      {"name of dots only", {stored_entry("./", ""), stored_entry("update-info.json", kManifest)},
       "unsafe ZIP path: ./"},
      {"bad checksum", {bad_crc}, "Invalid checksum"},
      {"encrypted payload", {stored_entry("update-info.json", kManifest), encrypted},
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES payload", {stored_entry("update-info.json", kManifest), aes},
       "unsupported Zip archive: Password required to decrypt file"},
      {"unknown method", {unknown, stored_entry("update-info.json", kManifest)},
       "unsupported Zip archive: Compression method not supported"},
      {"manifest declared too large", {oversized}, "update-info.json is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = read_fixture(c.entries);
    ASSERT_FALSE(candidate);
    EXPECT_EQ(candidate.error().message, c.expected);
  }
}

TEST(ManifestReaderTest, ManifestSizeLimitIsInclusive) {
  // Exactly the limit is read; one byte more is refused before any content is read.
  std::string at_limit = kManifest;
  // JSON allows spaces after the closing brace, so the padded text still parses and its size is
  // the one thing under test.
  at_limit.resize(MAX_MANIFEST_SIZE, ' ');
  auto accepted = read_fixture({deflated_entry("update-info.json", at_limit)});
  EXPECT_TRUE(accepted) << accepted.error().message;
  std::string over = at_limit + " ";
  auto refused = read_fixture({deflated_entry("update-info.json", over)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "update-info.json is too large");
}

TEST(ManifestReaderTest, NotAZipAndMissingFile) {
  TempDir temp;
  testing::write_text(temp / "pkg.zip", "this is not an archive");
  auto not_zip = read_package_manifest(temp / "pkg.zip");
  ASSERT_FALSE(not_zip);
  // Just the prefix is compared; the full message is printed if the comparison fails.
  EXPECT_TRUE(not_zip.error().message.starts_with("invalid Zip archive: ")) << not_zip.error().message;
  EXPECT_FALSE(read_package_manifest(temp / "missing.zip"));
}

}  // namespace
}  // namespace brisvane
