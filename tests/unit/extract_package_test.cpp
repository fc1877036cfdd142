// Tests of the staging extraction: layouts, the exact failure messages, the case rules, the
// permission bits and the hooks the pack tool uses.
#include "transaction/extract_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/path_ops.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "transaction/extract_writer.h"
#include "unit/zip_fixture.h"
#include "zip/zip_entry_stream.h"
#include "zip/zip_writer.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::installed_marker;
using testing::PackageFile;
using testing::TempDir;

// Decided at run time from the path separator, "/" or not, so the permission test below can skip
// itself where there are no such bits.
bool posix_file_system() { return fs::path::preferred_separator == '/'; }

// One entry of a hand-laid package: its name in the ZIP, its content and, for a Unix-made
// entry, its mode.
struct Entry {
  std::string name;
  std::string content;
  // Left empty, the entry carries no Unix mode and its file gets whatever permissions a new file
  // gets.
  std::optional<std::uint32_t> unix_mode = std::nullopt;
};

// The names in `folder` and below it, relative, with "/" between pieces, folders marked by a
// trailing "/".
std::set<std::string> tree_of(const fs::path& folder, const std::string& prefix = "") {
  std::set<std::string> names;
  auto entries = list_directory(folder);
  // A folder that cannot be listed gives an empty set, the same as an empty folder, so a caller
  // that must tell the two apart has to check for the folder itself.
  if (!entries) return names;
  for (const DirEntry& entry : *entries) {
    const std::string name = prefix + path_to_text(entry.name);
    if (entry.status.is_directory) {
      names.insert(name + "/");
      // The prefix handed down already ends in "/", so names from different levels cannot collide:
      // "a" inside "lib" comes back as "lib/a" and is merged in whole.
      names.merge(tree_of(folder / entry.name, name + "/"));
    } else {
      names.insert(name);
    }
  }
  return names;
}

// Each test writes a ZIP at zip(), builds the candidate in memory and extracts it into
// extract_dir(). GoogleTest makes a new fixture for each test, but the cases looped over inside
// one test share both paths, which is why those loops remove the extract folder first.
class ExtractPackageTest : public ::testing::Test {
 protected:
  fs::path zip() const { return temp_ / "pkg.zip"; }
  fs::path extract_dir() const { return temp_ / "extract"; }

  // A package of the given entries followed by the manifest at `manifest_name`, and the
  // candidate the reader would make of it.
  PackageCandidate write(const UpdateManifest& manifest, const std::vector<Entry>& entries,
                         const std::string& manifest_name = "update-info.json") const {
    // The checks in this helper are EXPECT and not ASSERT, because GoogleTest's ASSERT macros
    // return without a value and this method must return a candidate.
    auto writer = ZipWriter::create(zip());
    EXPECT_TRUE(writer) << writer.error().message;
    for (const Entry& entry : entries) {
      ZipFileOptions options;
      options.unix_mode = entry.unix_mode;
      // A name ending in "/" becomes a folder entry, and any content given for it is ignored.
      const Status added = entry.name.ends_with('/') ? writer->add_directory(entry.name, options)
                                                     : writer->add_file(entry.name, entry.content, options);
      EXPECT_TRUE(added) << entry.name << ": " << added.error().message;
    }
    // The manifest goes in last, after the entries, in their given order. Tests rely on that order
    // when they state which files exist after a failure.
    EXPECT_TRUE(writer->add_file(manifest_name, format_update_manifest(manifest)));
    EXPECT_TRUE(writer->finish());
    return candidate(manifest, manifest_name);
  }

  PackageCandidate candidate(const UpdateManifest& manifest, const std::string& manifest_name) const {
    // The manifest is passed on as a value and not read back from the ZIP, so a test may hand over
    // one that differs from the one stored there. A manifest name that is no valid entry path
    // turns into an empty path.
    return PackageCandidate{manifest, zip(), zip_entry_path(manifest_name).value_or(RelativePath{}), nullptr};
  }

  Result<fs::path> extract(const PackageCandidate& candidate) {
    // The target folder has to be there before the extraction, so it is made here; tests that call
    // the extraction directly must make it themselves.
    EXPECT_TRUE(create_folders(extract_dir()));
    return extract_package(candidate, installed_marker(), extract_dir());
  }

  TempDir temp_;
};

// The default payload, listed in a 2.0.0 manifest, with the entries that carry it under `folder`.
struct Payload {
  // The order of the default payload matters to the tests that use indexes: 0 is the launcher, 1
  // is app/entry.exe and 2 is brisvane-updater.exe.
  explicit Payload(const std::string& folder = "") {
    files = testing::default_payload("2.0.0");
    manifest = testing::make_manifest("2.0.0", files);
    for (const PackageFile& file : files) entries.push_back({folder + file.path, file.content});
  }
  std::vector<PackageFile> files;
  // The manifest and the entries are independent copies of the same files. Changing one and
  // leaving the other is how the tests make a package disagree with its own list.
  UpdateManifest manifest;
  std::vector<Entry> entries;
};

// The returned folder is the manifest's folder followed by its payload root: with the manifest in
// "pkg" and the root "app", the files lie in pkg/app.
TEST_F(ExtractPackageTest, LayoutsGiveThePayloadFolder) {
  const struct {
    const char* name;
    std::string folder;
    std::string zip_root;      // where the files lie below the folder in the ZIP
    std::string payload_root;  // as the manifest writes it
    ZipMethod method;
    fs::path payload;  // below the extract folder
  } cases[] = {
      {"manifest and files at the top", "", ".", ".", ZipMethod::Deflate, ""},
      {"payload root below a top folder", "pkg", "app", "app", ZipMethod::Zstd, fs::path("pkg") / "app"},
      {"payload in the manifest's folder", "pkg", ".", ".", ZipMethod::Bzip2, "pkg"},
      {"payload root of two pieces", "", "a/b", "a\\./b/", ZipMethod::Stored, fs::path("a") / "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(extract_dir());
    testing::PackageSpec package_spec = testing::make_package_spec("2.0.0");
    package_spec.folder = c.folder;
    package_spec.method = c.method;
    package_spec.manifest.payload_root = c.zip_root;
    testing::write_package(zip(), package_spec);
    // The ZIP was laid out with the plain root, and only the candidate gets the manifest's
    // spelling. In the last case the files lie under a/b while the manifest says "a\./b/", so the
    // extraction has to bring the two to the same path.
    package_spec.manifest.payload_root = c.payload_root;
    const std::string manifest_name = c.folder.empty() ? "update-info.json" : c.folder + "/update-info.json";

    auto payload = extract(candidate(package_spec.manifest, manifest_name));
    ASSERT_TRUE(payload) << payload.error().message;
    // The empty case is compared with the bare folder, since joining an empty path would add a
    // trailing separator and the two paths would no longer be equal.
    EXPECT_EQ(*payload, c.payload.empty() ? extract_dir() : extract_dir() / c.payload);
    for (const PackageFile& file : package_spec.files) {
      EXPECT_EQ(testing::read_text(join_relative(*payload, to_relative_path(file.path))), file.content) << file.path;
    }
    // The manifest itself is not extracted.
    for (const std::string& name : tree_of(extract_dir())) EXPECT_FALSE(name.ends_with("update-info.json")) << name;
  }
}

// Each case spoils one thing in an otherwise valid package. In the digest case "entry 2.0.1" is as
// long as the real "entry 2.0.0", 11 bytes, so the size check passes and only the SHA-256 can tell
// them apart.
TEST_F(ExtractPackageTest, FaultsFailWithTheirMessages) {
  const struct {
    const char* name;
    // Runs on the payload before the ZIP is written, so it can alter the manifest, the entries or
    // both.
    std::function<void(Payload&)> change;
    std::string expected;
  } cases[] = {
      {"validation fails first", [](Payload& p) { p.manifest.version = "0.9.0"; },
       "refusing to downgrade from 1.0.0 to 0.9.0"},
      {"preserved path that Windows would shorten", [](Payload& p) { p.manifest.preserve = {"data."}; },
       "unsafe relative path: data."},
      {"deleted path that would name the inbox", [](Payload& p) { p.manifest.delete_paths = {"updata "}; },
       "unsafe relative path: updata "},
      {"entry with a .. piece", [](Payload& p) { p.entries.push_back({"app/../../evil.dll", "x"}); },
       "unsafe ZIP path: app/../../evil.dll"},
      {"entry with a colon", [](Payload& p) { p.entries.push_back({"app/a:b", "x"}); }, "unsafe ZIP path: app/a:b"},
      {"entry piece ending in a dot", [](Payload& p) { p.entries.push_back({"data./x", "x"}); },
       "unsafe ZIP path: data./x"},
      {"entry piece ending in a space", [](Payload& p) { p.entries.push_back({"app /entry.exe", "x"}); },
       "unsafe ZIP path: app /entry.exe"},
      {"entry not listed", [](Payload& p) { p.entries.insert(p.entries.begin(), {"app\\extra.txt", "x"}); },
       "unexpected file not listed in update-info.json: app\\extra.txt"},
      {"same file spelled with backslashes",
       [](Payload& p) { p.entries.push_back({"app\\entry.exe", "entry 2.0.0"}); },
       "duplicate ZIP file: app\\entry.exe"},
      {"size other than listed, file as the manifest writes it",
       [](Payload& p) {
         // The entry in the ZIP is still app/entry.exe. It must be matched to this spelling
         // without regard to case or slash for the size to be compared at all, 11 bytes against
         // the 12 now listed, and the message then shows the manifest's spelling.
         p.manifest.files[1].path = "App\\Entry.exe";
         p.manifest.files[1].size += 1;
       },
       "size mismatch for App\\Entry.exe"},
      {"content other than listed",
       [](Payload& p) { p.manifest.files[1].sha256 = testing::sha256_of("entry 2.0.1"); },
       "payload SHA-256 mismatch: app/entry.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(extract_dir());
    // Made anew for each case, so that one case's change does not carry over into the next.
    Payload payload;
    c.change(payload);
    auto result = extract(write(payload.manifest, payload.entries));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
  }
}

// The folders in front of the payload must match letter for letter, while the names below them are
// looked up in the manifest without regard to case. These messages show the path with backslashes
// although the entries use "/", unlike the unsafe-path messages, which quote the name as it was
// stored.
TEST_F(ExtractPackageTest, PayloadPrefixMatchesExactlyAndInventoryCaseBlind) {
  // Manifest in pkg, payload root app; every listed file under pkg/app.
  const struct {
    const char* name;
    std::vector<Entry> extra;  // after the valid entries
    std::string expected;
  } cases[] = {
      {"file beside the payload root", {{"pkg/readme.txt", "x"}}, "unexpected file outside payload: pkg\\readme.txt"},
      {"payload root in other case", {{"pkg/App/app.exe", "x"}},
       "unexpected file outside payload: pkg\\App\\app.exe"},
      {"manifest folder in other case", {{"Pkg/app/app.exe", "x"}},
       "unexpected file outside payload: Pkg\\app\\app.exe"},
      {"listed file again in other case", {{"pkg/app/APP.exe", "main"}}, "duplicate ZIP file: pkg\\app\\APP.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(extract_dir());
    std::vector<PackageFile> files = testing::default_payload("2.0.0");
    files.push_back({"app.exe", "main"});
    UpdateManifest manifest = testing::make_manifest("2.0.0", files);
    manifest.payload_root = "app";
    std::vector<Entry> entries;
    for (const PackageFile& file : files) {
      // The manifest lists "app.exe" but the valid entry is spelled "App.EXE". It is accepted all
      // the same, so what fails in each case is the extra entry and not this one.
      entries.push_back({"pkg/app/" + (file.path == "app.exe" ? std::string("App.EXE") : file.path), file.content});
    }
    // The extra entry must follow the valid ones: "APP.exe" counts as a duplicate only because
    // "App.EXE" has already taken the listed "app.exe".
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto result = extract(write(manifest, entries, "pkg/update-info.json"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
  }
}

// The folders above the payload keep the entry's spelling and the path below takes the manifest's:
// "Pkg/App/BIN/Tool.DLL" is written as Pkg/App/bin/tool.dll.
TEST_F(ExtractPackageTest, FilesLandAtTheManifestsSpellingBelowTheEntrysPrefix) {
  Payload payload;
  payload.manifest.files.push_back({"bin/tool.dll", 4, testing::sha256_of("tool")});
  payload.manifest.files.push_back({"app.exe", 4, testing::sha256_of("main")});
  payload.manifest.payload_root = "App";
  std::vector<Entry> entries;
  // A leading "/" is dropped from an entry name.
  for (const Entry& entry : payload.entries) entries.push_back({"/Pkg/App/" + entry.name, entry.content});
  entries.push_back({"Pkg/App/BIN/Tool.DLL", "tool"});
  entries.push_back({"Pkg\\App\\App.EXE", "main"});

  auto result = extract(write(payload.manifest, entries, "Pkg/update-info.json"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, extract_dir() / "Pkg" / "App");
  // The whole tree is compared, so a second folder or file left under the entry's own spelling,
  // such as "BIN/", would fail the test on a case-sensitive file system.
  EXPECT_EQ(tree_of(extract_dir()),
            (std::set<std::string>{"Pkg/", "Pkg/App/", "Pkg/App/Brisvane Windows.exe", "Pkg/App/app/",
                                   "Pkg/App/app/entry.exe", "Pkg/App/app.exe", "Pkg/App/bin/", "Pkg/App/bin/tool.dll",
                                   "Pkg/App/brisvane-updater.exe"}));
  EXPECT_EQ(testing::read_text(*result / "app.exe"), "main");
}

TEST_F(ExtractPackageTest, FolderEntriesAreSkippedAndEmptyFilesExtracted) {
  Payload payload;
  payload.manifest.files.push_back({"logs/empty.txt", 0, testing::sha256_of("")});
  // A capital-letter digest is the same digest.
  std::string& digest = payload.manifest.files[0].sha256;
  // Only the letters a to f are moved, by 32 to their capitals ('a' 97 to 'A' 65); the digits sort
  // below 'a' and stay as they are.
  std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
  // "unlisted/" would be refused as an unexpected file if it were one. As a folder entry it raises
  // no error and makes no folder; folders appear only where a listed file needs them.
  std::vector<Entry> entries = {{"app/", ""}, {"unlisted/", ""}, {"logs/", ""}, {"logs/empty.txt", ""}};
  entries.insert(entries.end(), payload.entries.begin(), payload.entries.end());

  auto result = extract(write(payload.manifest, entries));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(path_exists(extract_dir() / "unlisted"));
  EXPECT_TRUE(is_file(extract_dir() / "logs" / "empty.txt"));
  EXPECT_EQ(testing::read_text(extract_dir() / "logs" / "empty.txt"), "");
}

TEST_F(ExtractPackageTest, MissingFileIsFoundAfterTheRestAreExtracted) {
  Payload payload;
  // Only the entry is taken out; the manifest still lists all three files. The two left are
  // extracted first, and the gap is found when the entries have run out.
  payload.entries.erase(payload.entries.begin());  // the launcher, listed first
  auto result = extract(write(payload.manifest, payload.entries));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the ZIP is missing one or more files from update-info.json");
  EXPECT_EQ(testing::read_text(extract_dir() / "app" / "entry.exe"), "entry 2.0.0");
  EXPECT_EQ(testing::read_text(extract_dir() / "brisvane-updater.exe"), "agent 2.0.0");
}

// Content that compresses well but not to nothing, so a large entry needs many decoder steps.
std::string text_of(std::size_t size) {
  // The text depends on nothing but the size, so a failing case can be repeated exactly. Size 0
  // skips the loop and gives an empty string.
  std::string text;
  std::uint32_t x = 7;
  while (text.size() < size) {
    // The unsigned arithmetic wraps at 32 bits by definition. From the seed 7, the first step
    // gives 3429651764, whose remainder by 4096 is 1332, so the text begins "block 1332 of the
    // payload".
    x = x * 1103515245 + 12345;
    text += "block " + std::to_string(x % 4096) + " of the payload\n";
  }
  // The loop stops at or past the size, in the middle of a line as a rule, and this cuts the text
  // to the exact length.
  text.resize(size);
  return text;
}

// A package of the default payload whose second file, app/entry.exe, is `entry` (declaring
// `listed_size`, which the manifest lists too), and the candidate of it.
PackageCandidate write_with_entry(const fs::path& zip, testing::FixtureEntry entry, const std::string& content,
                                  std::uint64_t listed_size) {
  Payload payload;
  // The listed size is the one the entry declares, even when that is false, so the size check lets
  // the entry through and the fault shows up only in decoding. The digest is that of the true
  // content.
  payload.manifest.files[1] = {"app/entry.exe", listed_size, testing::sha256_of(content)};
  std::vector<testing::FixtureEntry> entries;
  entries.push_back(testing::stored_entry("update-info.json", format_update_manifest(payload.manifest)));
  entries.push_back(testing::stored_entry("Brisvane Windows.exe", payload.files[0].content));
  // The entry under test lies between two good ones, so a test can see both that the file before
  // it was finished and that the one after it was not begun.
  entries.push_back(std::move(entry));
  entries.push_back(testing::stored_entry("brisvane-updater.exe", payload.files[2].content));
  testing::write_fixture_file(zip, testing::build_zip(entries));
  return PackageCandidate{payload.manifest, zip, zip_entry_path("update-info.json").value_or(RelativePath{}), nullptr};
}

TEST_F(ExtractPackageTest, DecodingFaultWhileWritingLeavesTheBytesBeforeItWritten) {
  // An entry decoded whole fails before any of it is handed to the writer; a larger one, decoded
  // in steps, leaves the blocks before the fault written. Either way the next file is not begun.
  const std::size_t whole = 1048576 + 17;
  // Just over the limit, by 1 MiB and 17 bytes, so the entry is decoded in steps and at least one
  // full block comes before its end.
  const std::size_t streamed = ZIP_WHOLE_ENTRY_LIMIT + 1048576 + 17;
  // Flipping one bit is enough: the data still decodes to its declared length, and only the
  // checksum at the end disagrees.
  auto bad_crc = [](testing::FixtureEntry& e) { e.crc32 ^= 1; };
  auto declare_less = [](testing::FixtureEntry& e) { e.uncompressed_size -= 10; };
  auto declare_more = [](testing::FixtureEntry& e) { e.uncompressed_size += 10; };
  const struct {
    const char* name;
    std::uint16_t method;
    std::size_t size;
    std::function<void(testing::FixtureEntry&)> change;
    std::string expected;
  } cases[] = {
      {"Deflate, whole, wrong CRC", ZIP_METHOD_DEFLATE, whole, bad_crc, "Invalid checksum"},
      {"Deflate, streamed, wrong CRC", ZIP_METHOD_DEFLATE, streamed, bad_crc, "Invalid checksum"},
      {"Zstandard, whole, wrong CRC", ZIP_METHOD_ZSTD, whole, bad_crc, "Invalid checksum"},
      {"Zstandard, streamed, wrong CRC", ZIP_METHOD_ZSTD, streamed, bad_crc, "Invalid checksum"},
      {"Deflate, whole, larger than declared", ZIP_METHOD_DEFLATE, whole, declare_less,
       "invalid Zip archive: Entry data is larger than its declared size"},
      {"Zstandard, streamed, larger than declared", ZIP_METHOD_ZSTD, streamed, declare_less,
       "invalid Zip archive: Entry data is larger than its declared size"},
      {"Deflate, streamed, shorter than declared", ZIP_METHOD_DEFLATE, streamed, declare_more,
       "invalid Zip archive: Entry data is shorter than its declared size"},
      {"Zstandard, whole, shorter than declared", ZIP_METHOD_ZSTD, whole, declare_more,
       "invalid Zip archive: Entry data is shorter than its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(extract_dir());
    const std::string content = text_of(c.size);
    testing::FixtureEntry entry = c.method == ZIP_METHOD_DEFLATE
                                      ? testing::deflated_entry("app/entry.exe", content)
                                      : testing::compressed_entry("app/entry.exe", ZIP_METHOD_ZSTD,
                                                                  testing::zstd_compress(content), content);
    // The change must come before the package is written, because the manifest below lists the
    // size as changed.
    c.change(entry);
    auto result = extract(write_with_entry(zip(), entry, content, entry.uncompressed_size));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
    const std::string written = testing::read_text(extract_dir() / "app" / "entry.exe");
    // Only the streamed entries promise a least amount on disk, one full buffer; for those decoded
    // whole, the checks below set only an upper bound.
    if (c.size == streamed) {
      EXPECT_GE(written.size(), ExtractWriter::BUFFER_SIZE);
    }
    EXPECT_LT(written.size(), entry.uncompressed_size);
    EXPECT_TRUE(content.starts_with(written));
    EXPECT_EQ(testing::read_text(extract_dir() / "Brisvane Windows.exe"), "launcher 2.0.0");
    EXPECT_FALSE(path_exists(extract_dir() / "brisvane-updater.exe"));
  }
}

TEST_F(ExtractPackageTest, EntriesOfEverySizeAreWrittenAndProvedFromTheBytesWritten) {
  // Sizes on both sides of the writer's buffer and of the whole-entry limit (the same size), in
  // the methods decoded whole and one that is always streamed.
  const std::size_t buffer = ExtractWriter::BUFFER_SIZE;
  static_assert(ExtractWriter::BUFFER_SIZE == ZIP_WHOLE_ENTRY_LIMIT);
  // The sizes around the buffer catch a last block that is dropped or written twice: one byte
  // short of it, exactly full, one byte over, and two full blocks with 3 bytes left.
  const std::size_t sizes[] = {0, 1, 65537, buffer - 1, buffer, buffer + 1, 2 * buffer + 3};
  const ZipMethod methods[] = {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Zstd};
  Payload payload;
  UpdateManifest& manifest = payload.manifest;
  std::vector<std::pair<std::string, std::string>> files;
  auto writer = ZipWriter::create(zip());
  ASSERT_TRUE(writer) << writer.error().message;
  for (const Entry& entry : payload.entries) ASSERT_TRUE(writer->add_file(entry.name, entry.content));
  for (const ZipMethod method : methods) {
    for (const std::size_t size : sizes) {
      const std::string path = "m" + std::to_string(static_cast<int>(method)) + "/" + std::to_string(size) + ".bin";
      std::string content = text_of(size);
      // The last byte depends on the size, for example 65537 % 251 = 26, so the contents differ in
      // more than their length. The guard is needed because back() on an empty string is
      // undefined.
      if (!content.empty()) content.back() = static_cast<char>(size % 251);
      manifest.files.push_back({path, content.size(), testing::sha256_of(content)});
      ZipFileOptions options;
      options.method = method;
      ASSERT_TRUE(writer->add_file(path, content, options));
      // The content is moved away last, after its size, its digest and the ZIP entry have been
      // taken from it.
      files.emplace_back(path, std::move(content));
    }
  }
  // The manifest can be written only now, since the loops above were still adding files to it.
  ASSERT_TRUE(writer->add_file("update-info.json", format_update_manifest(manifest)));
  ASSERT_TRUE(writer->finish());

  // The proof takes each file's digest from the bytes as they were written: no written file is
  // opened again to be read.
  std::vector<fs::path> opened;
  const ScopedOpenObserver observer([&](const fs::path& path) { opened.push_back(path); });
  auto result = extract(candidate(manifest, "update-info.json"));
  ASSERT_TRUE(result) << result.error().message;
  // This check stands before the loop that reads the extracted files back, because the observer
  // stays in place until the test ends.
  for (const fs::path& path : opened) EXPECT_EQ(path, zip());
  for (const auto& [path, content] : files) {
    // The strings are compared inside EXPECT_TRUE, because EXPECT_EQ would print both on a
    // mismatch, and some of them are larger than the writer's buffer.
    EXPECT_TRUE(testing::read_text(*result / path) == content) << path;
  }
}

TEST_F(ExtractPackageTest, WriteFailureOnTheWritersThreadIsReportedAsItHappened) {
  // The disk fills up as the second file is made: the system's text and kind, as when the file
  // was made on the extracting thread; the first file stays whole and the third is never begun.
  Payload payload;
  const PackageCandidate package = write(payload.manifest, payload.entries);
  const int no_space = error_code_of(ErrorKind::NoSpace);
  FileFault fault;
  fault.operation = FileOperation::Write;
  fault.error_code = no_space;
  // The fault is tied to this one path, so writes to the launcher before it succeed.
  fault.path = extract_dir() / "app" / "entry.exe";
  const ScopedFileFault armed(fault);
  auto result = extract(package);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, system_error(no_space).message);
  EXPECT_EQ(result.error().kind, ErrorKind::NoSpace);
  // One call in all: the failed write is not tried again.
  EXPECT_EQ(armed.calls(), 1);
  EXPECT_EQ(testing::read_text(extract_dir() / "Brisvane Windows.exe"), payload.files[0].content);
  EXPECT_FALSE(path_exists(extract_dir() / "brisvane-updater.exe"));
}

TEST_F(ExtractPackageTest, ReaderErrorsAreReturnedUnchanged) {
  Payload payload;
  // With no end-of-central-directory record to find, the reader fails on opening, and its text
  // must come through with nothing added.
  testing::write_fixture_file(zip(), "not a zip at all");
  auto result = extract(candidate(payload.manifest, "update-info.json"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid Zip archive: Could not find central directory end");

  // An empty entry name is unsafe; the message shows the name as the reader decodes it.
  testing::write_fixture_file(zip(), testing::build_zip({testing::stored_entry("", "x")}));
  result = extract(candidate(payload.manifest, "update-info.json"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "unsafe ZIP path: ");
}

TEST_F(ExtractPackageTest, UnixMadeEntriesKeepTheirPermissionBits) {
  if (!posix_file_system()) GTEST_SKIP() << "Windows has no permission bits";
  const struct {
    std::string path;
    std::optional<std::uint32_t> mode;
    // The low nine bits are kept and the owner's read and write are added: 0444 with 0600 gives
    // 0644, and 0000 gives 0600. A mode without a file type, such as 0750, is used like that of a
    // regular file.
    fs::perms expected;
  } cases[] = {
      {"Brisvane Windows.exe", 0100755, fs::perms(0755)},
      {"app/entry.exe", 0750, fs::perms(0750)},
      {"brisvane-updater.exe", 0100644, fs::perms(0644)},
      // setuid and setgid are dropped; the owner keeps read and write.
      {"setuid.exe", 0106755, fs::perms(0755)},
      {"readonly.txt", 0100444, fs::perms(0644)},
      {"none.txt", 0100000, fs::perms(0600)},
      // Not a regular file's mode: the bits are not applied.
      {"link.txt", 0120777, fs::perms(0644)},
  };
  UpdateManifest manifest = testing::make_manifest("2.0.0", {});
  std::vector<Entry> entries;
  for (const auto& c : cases) {
    // Each file's content is its own path, so the size and the digest follow from the name.
    manifest.files.push_back({c.path, c.path.size(), testing::sha256_of(c.path)});
    entries.push_back({c.path, c.path, c.mode});
  }
  // A DOS-made entry gets what a new file gets.
  manifest.files.push_back({"dos.txt", 3, testing::sha256_of("dos")});
  entries.push_back({"dos.txt", "dos"});

  auto result = extract(write(manifest, entries));
  ASSERT_TRUE(result) << result.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Its mode is left to the system, and what a new file gets depends on the process's umask, so
    // it is compared with dos.txt below and not with a fixed value.
    if (c.path == "link.txt") continue;
    EXPECT_EQ(fs::status(*result / c.path).permissions(), c.expected);
  }
  EXPECT_EQ(fs::status(*result / "link.txt").permissions(), fs::status(*result / "dos.txt").permissions());
}

TEST_F(ExtractPackageTest, HooksSeeEveryEntryAndCanStop) {
  Payload payload;
  const PackageCandidate candidate = write(payload.manifest, payload.entries);
  ASSERT_TRUE(create_folders(extract_dir()));

  std::size_t entries = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  ExtractionHooks hooks;
  hooks.entry_read = [&](const ZipEntry&) { ++entries; };
  hooks.bytes_written = [&](std::uint64_t count) { bytes += count; };
  hooks.file_written = [&] { ++files; };
  // Called directly and not through extract(), since only this function takes the hooks. It is
  // given no installed marker, so nothing here is compared with an installed version.
  auto result = extract_validated_package(candidate, extract_dir(), hooks);
  ASSERT_TRUE(result) << result.error().message;
  // Three files and the manifest: the manifest's entry is reported as read but never written, so
  // the file count is 3.
  EXPECT_EQ(entries, 4u);
  EXPECT_EQ(files, 3u);
  std::uint64_t listed = 0;
  for (const ManifestFile& file : payload.manifest.files) listed += file.size;
  // The listed sizes are 14, 11 and 11 bytes, so the hook's counts must add up to 36, with nothing
  // counted for the manifest.
  EXPECT_EQ(bytes, listed);

  // The second run starts from an empty folder, as the first one did.
  ASSERT_TRUE(remove_path(extract_dir()));
  ASSERT_TRUE(create_folders(extract_dir()));
  hooks.stop_requested = [&] { return files == 1; };
  // The stop condition reads this counter by reference. Left at 3 from the first run it would go
  // on to 4 and never equal 1, and the second run would finish.
  files = 0;
  result = extract_validated_package(candidate, extract_dir(), hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "interrupted");
  // The file already finished stays counted, and no other is completed after the stop.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace brisvane
