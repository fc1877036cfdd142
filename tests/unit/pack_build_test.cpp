// Tests of brisvane-pack's build: packages the agent reads back, reproducible bytes, and
// refusals that leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "base/digest.h"
#include "base/path_ops.h"
#include "intake/inbox.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "pack/interrupt.h"
#include "pack/package_builder.h"
#include "pack/package_verifier.h"
#include "pack/payload_extraction.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "support/app_fixture.h"
#include "support/package_signing.h"
#include "support/test_support.h"
#include "zip/zip_reader.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::write_text;

// Windows names cannot hold ':' or '\' and compare without case, so some faults cannot be
// laid out there.
bool posix_names() { return std::filesystem::path::preferred_separator == '/'; }

// Sorted, because a directory listing comes in no fixed order and the tests compare whole lists. A
// folder that cannot be listed gives an empty list, like an empty one.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (auto entries = list_directory(folder)) {
    for (const DirEntry& entry : *entries) names.push_back(path_to_text(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the entries in archive order. ASSERT macros work only in functions returning void, so
// failures are recorded with EXPECT and the entries read so far are returned.
std::vector<ZipEntry> zip_entries(const std::filesystem::path& zip) {
  std::vector<ZipEntry> entries;
  auto archive = ZipArchive::open(zip);
  EXPECT_TRUE(archive) << archive.error().message;
  if (!archive) return entries;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    EXPECT_TRUE(entry) << entry.error().message;
    if (entry) entries.push_back(*entry);
  }
  return entries;
}

// Requests an interrupt for as long as the object lives. The destructor withdraws it even when a
// failed ASSERT leaves the test early; otherwise later builds in the same process would stop too.
class InterruptGuard {
 public:
  InterruptGuard() { set_interrupt_requested(true); }
  ~InterruptGuard() { set_interrupt_requested(false); }
};

// A folder holding version 2.0.0 of the installed app (AppFixture's 1.0.0), and an empty
// folder for the package.
class PackFolder {
 public:
  PackFolder() {
    write_text(source() / "app-product.json", AppFixture::marker_json("2.0.0"));
    write_text(source() / "Brisvane Windows.exe", "launcher 2.0.0");
    write_text(source() / "brisvane-updater.exe", "agent 2.0.0");
    write_text(source() / "app" / "entry.exe", "entry 2.0.0");
    std::string table;
    // Numbers that look mixed but are the same on each run: i = 1 gives 7919, i = 2 gives 15838 %
    // 10007 = 5831. The text comes to nearly 200 KB, so the compression methods have real work to
    // do, and identical input is what the byte comparison needs.
    for (int i = 0; i < 40000; ++i) table += std::to_string(i * 7919 % 10007) + ",";
    write_text(source() / "app" / "data" / "table.bin", table);
    // An empty file, so that each build also packs an entry without content.
    write_text(source() / "readme.txt", "");
    // The package folder has to exist before a build. ASSERT cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_TRUE(create_folders(out()));
  }

  // The source and output folders are siblings in the fixture's temporary folder. The output must
  // stay outside the source, because a package written inside the folder being packed is refused.
  std::filesystem::path source() const { return app_.temp() / "source"; }
  std::filesystem::path out() const { return app_.temp() / "out"; }
  std::filesystem::path package() const { return out() / "pkg.zip"; }

  // A request that builds without further changes. The creation time and build id are fixed, so
  // neither the clock nor the environment affects the package; tests change single fields from
  // here.
  BuildRequest request(ZipMethod method = ZipMethod::Zstd) const {
    BuildRequest r;
    r.source = source();
    r.output = package();
    r.method = method;
    r.fields.created_at = "2024-05-01T12:00:00Z";
    r.fields.build_id = 42;
    return r;
  }

  Result<BuildSummary> build(const BuildRequest& r) {
    // The meter is switched off by `false`, but it still gets a stream the fixture owns, so a test
    // can check that nothing was written to it.
    ProgressMeter silent(progress_text_, false);
    return build_package(r, silent);
  }

  // Members are set up before the constructor's body runs, so source() and out() can already use
  // the temporary folder there.
  AppFixture app_{"1.0.0"};
  std::ostringstream progress_text_;
};

// Tests with this fixture call the members of PackFolder directly. PackFolder stays a class of its
// own so that table tests can make a fresh folder for each case.
class PackBuildTest : public ::testing::Test, public PackFolder {};

// Takes one package per method through the whole chain: build, read, validate against the
// installed 1.0.0, compare with the source files, check the sidecar and verify against the
// installed app.
TEST_F(PackBuildTest, EveryMethodGivesAPackageTheAgentReadsAndAccepts) {
  const ProductMarker installed = *parse_product_marker(AppFixture::marker_json("1.0.0"));
  for (const ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd}) {
    const std::uint16_t method_id = static_cast<std::uint16_t>(method);
    SCOPED_TRACE(method_name(method_id));
    auto built = build(request(method));
    ASSERT_TRUE(built) << built.error().message;

    auto candidate = read_package_manifest(package());
    ASSERT_TRUE(candidate) << candidate.error().message;
    EXPECT_EQ(candidate->manifest_entry, RelativePath{"update-info.json"});
    // Comparing the formatted text covers all fields that are written to the manifest in one step.
    EXPECT_EQ(format_update_manifest(candidate->manifest), format_update_manifest(built->manifest));
    EXPECT_EQ(candidate->manifest.version, "2.0.0");
    EXPECT_EQ(candidate->manifest.build_id, 42u);
    EXPECT_EQ(candidate->manifest.created_at, "2024-05-01T12:00:00Z");
    EXPECT_EQ(candidate->manifest.launcher_exe, "Brisvane Windows.exe");
    EXPECT_TRUE(validate_manifest(candidate->manifest, installed));
    for (const ManifestFile& file : candidate->manifest.files) {
      SCOPED_TRACE(file.path);
      // The digest and size are taken again from the source file, not from the build's own
      // summary, so a mistake in the build cannot confirm itself.
      EXPECT_EQ(file.sha256, *file_sha256(source() / path_from_text(file.path)));
      EXPECT_EQ(file.size, read_text(source() / path_from_text(file.path)).size());
    }

    // Covers the manifest entry and the empty readme.txt too: neither falls back to another
    // method.
    for (const ZipEntry& entry : zip_entries(package())) EXPECT_EQ(entry.method, method_id) << entry.name;
    // The sidecar holds the digest, two spaces, the file name without its folder, and a line end,
    // which is the form sha256sum reads.
    EXPECT_EQ(read_text(with_suffix(package(), ".sha256")), *file_sha256(package()) + "  pkg.zip\n");
    EXPECT_TRUE(verify_sidecar(package()));

    ProgressMeter silent(progress_text_, false);
    auto verified = verify_package({package(), app_.root()}, silent);
    EXPECT_TRUE(verified) << verified.error().message;
  }
  // Four builds wrote to the same name. Two files at the end mean that each build replaced the one
  // before and left no temporary file or signature.
  EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"pkg.zip", "pkg.zip.sha256"}));
  EXPECT_EQ(progress_text_.str(), "");
}

TEST_F(PackBuildTest, EntriesFollowPathKeyOrderWithTheManifestLast) {
  ASSERT_TRUE(build(request()));
  std::vector<std::string> names;
  for (const ZipEntry& entry : zip_entries(package())) names.push_back(entry.name);
  // The order is that of the folded keys, not of the names. '-' sorts before '/', which puts
  // app-product.json ahead of the app folder. "Brisvane Windows.exe" counts as lower case, so it
  // follows "app", and its space sorts before the '-' of brisvane-updater.exe.
  EXPECT_EQ(names, (std::vector<std::string>{"app-product.json", "app/data/table.bin", "app/entry.exe",
                                             "Brisvane Windows.exe", "brisvane-updater.exe", "readme.txt",
                                             "update-info.json"}));
}

TEST_F(PackBuildTest, SameFolderAndOptionsGiveIdenticalBytes) {
  // Without --created-at the build time comes from SOURCE_DATE_EPOCH, as reproducible
  // builds expect.
  testing::ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
  BuildRequest first = request(ZipMethod::Deflate);
  // With no time in the request, the build has to take it from the environment variable set above.
  first.fields.created_at.reset();
  BuildRequest second = first;
  // Another file name must not change the bytes, so nothing in the package may depend on where it
  // is written.
  second.output = out() / "again.zip";
  auto built = build(first);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_TRUE(build(second));
  // 1700000000 seconds are 19675 days and 80000 seconds, and 80000 seconds are 22:13:20.
  EXPECT_EQ(built->manifest.created_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(read_text(package()), read_text(second.output));
}

TEST_F(PackBuildTest, ZipFolderAndPayloadRootPlaceEntriesWhereTheAgentLooks) {
  BuildRequest r = request();
  r.zip_folder = "release";
  r.fields.payload_root = "app root";
  ASSERT_TRUE(build(r));
  auto candidate = read_package_manifest(package());
  ASSERT_TRUE(candidate) << candidate.error().message;
  // The manifest lies directly in the ZIP folder, not in the payload root; the payload root is a
  // folder beside it.
  EXPECT_EQ(candidate->manifest_entry, (RelativePath{"release", "update-info.json"}));
  EXPECT_EQ(candidate->manifest.payload_root, "app root");
  const std::vector<ZipEntry> entries = zip_entries(package());
  ASSERT_FALSE(entries.empty());
  // The name is joined from the ZIP folder, the payload root and the path in the source.
  // app-product.json comes first because its key sorts first.
  EXPECT_EQ(entries.front().name, "release/app root/app-product.json");
  ProgressMeter silent(progress_text_, false);
  auto verified = verify_package({package(), app_.root()}, silent);
  EXPECT_TRUE(verified) << verified.error().message;
}

TEST_F(PackBuildTest, ExecutableBitsAndOptionalFileTimesAreRecorded) {
  // Adds the execute bit for the owner alone. The 0755 expected below shows that the package
  // records one of two fixed modes and does not copy the bits from disk.
  std::filesystem::permissions(source() / "Brisvane Windows.exe", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  // The time is in UTC, and the 30 seconds are even because ZIP stores seconds in steps of two.
  const auto when = std::chrono::sys_days{std::chrono::year{2021} / 6 / 15} + std::chrono::hours{10} +
                    std::chrono::minutes{20} + std::chrono::seconds{30};
  std::filesystem::last_write_time(source() / "readme.txt", std::chrono::file_clock::from_sys(when));

  ASSERT_TRUE(build(request()));
  BuildRequest timed = request();
  timed.output = out() / "timed.zip";
  timed.keep_file_times = true;
  ASSERT_TRUE(build(timed));

  // Windows reports every .exe as executable, so only the two plain cases are compared.
  for (const ZipEntry& entry : zip_entries(package())) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(entry.unix_mode);
    if (entry.name == "Brisvane Windows.exe") {
      // The mask keeps the permission bits and drops the file type, which is stored in the same
      // field.
      EXPECT_EQ(*entry.unix_mode & 0777, 0755u);
    } else if (entry.name == "readme.txt") {
      EXPECT_EQ(*entry.unix_mode & 0777, 0644u);
    }
    // Unless file times are asked for, each entry carries the same fixed time, so copying the
    // source folder anew does not change the package.
    EXPECT_EQ(entry.modified, ZipDosTime{});
  }
  for (const ZipEntry& entry : zip_entries(timed.output)) {
    if (entry.name == "readme.txt") {
      // The time comes back in UTC, not in the time zone of the machine, so the same files give
      // the same entry wherever they are packed.
      EXPECT_EQ(entry.modified, (ZipDosTime{2021, 6, 15, 10, 20, 30}));
    }
  }
}

TEST(PackTimeTest, ConvertsSecondsToManifestAndZipTimes) {
  const struct {
    std::uint64_t seconds;
    std::string iso;
    // ZIP keeps the year as seven bits counted from 1980, so 2107 is the last year, and seconds by
    // twos, so 58 is the last second. Times outside the range move to its nearest end; the ISO
    // text has no such limit.
    ZipDosTime zip;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", ZipDosTime{}},  // before 1980: the format's first day
      {951782400, "2000-02-29T00:00:00Z", ZipDosTime{2000, 2, 29, 0, 0, 0}},
      {1700000001, "2023-11-14T22:13:21Z", ZipDosTime{2023, 11, 14, 22, 13, 21}},
      {4354819200, "2108-01-01T00:00:00Z", ZipDosTime{2107, 12, 31, 23, 59, 58}},  // past the format's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(format_iso8601_utc(c.seconds), c.iso);
    EXPECT_EQ(to_zip_time(c.seconds), c.zip);
  }
}

// Each case spoils one thing in a fresh folder or request, then checks the exact message and that
// no package, sidecar or temporary file was left.
TEST(PackBuildRefusalTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  // The path is worked out from the case's own folder, because each PackFolder has a different
  // temporary folder.
  auto marker = [](const PackFolder& t) { return path_to_text(t.source() / "app-product.json"); };
  const struct {
    const char* name;
    // Cases marked true need names or links that cannot be counted on under Windows, and are
    // skipped there.
    bool needs_posix_names;
    std::function<void(PackFolder&, BuildRequest&)> setup;
    // A function rather than a text, since many messages hold a path that is known only once the
    // case's folder exists.
    std::function<std::string(const PackFolder&)> expected;
  } cases[] = {
      {"unsafe name", true, [](auto& t, auto&) { write_text(t.source() / "app" / "a:b.txt", "x"); },
       [](const auto&) { return std::string("unsafe relative path: app/a:b.txt"); }},
      {"backslash in a name", true, [](auto& t, auto&) { write_text(t.source() / "a\\b.txt", "x"); },
       [](const auto& t) {
         // To the agent this single file would be b.txt in a folder "a", so it would be installed
         // under another path than it had in the source.
         return "file name holds a backslash, which the agent reads as a folder separator: " +
                path_to_text(t.source() / "a\\b.txt");
       }},
      {"protected inbox", false, [](auto& t, auto&) { write_text(t.source() / "updata" / "seed.zip", "x"); },
       [](const auto&) { return std::string("the update package cannot write protected path: updata/seed.zip"); }},
      {"duplicate path key", true, [](auto& t, auto&) { write_text(t.source() / "README.txt", "x"); },
       [](const auto&) { return std::string("duplicate update file: readme.txt"); }},
      {"missing executable", false,
       [](auto& t, auto&) { ASSERT_TRUE(delete_file(t.source() / "brisvane-updater.exe")); },
       [](const auto&) {
         return std::string("the file inventory must contain the primary executable and update agent");
       }},
      {"delete overlaps a new file", false, [](auto&, auto& r) { r.fields.delete_paths = {"old", "APP"}; },
       [](const auto&) { return std::string("delete path overlaps a new file: APP"); }},
      {"file where a preserved file's folder belongs", false,
       [](auto& t, auto& r) {
         // The source holds a regular file named "cfg" while the request preserves "cfg/user.ini".
         // The build applies the same rule as the agent, so the mistake shows when packing and not
         // when installing.
         write_text(t.source() / "cfg", "a file named like the settings folder");
         r.fields.preserve = {"cfg/user.ini"};
       },
       [](const auto&) { return std::string("file path is an ancestor of a preserved path: cfg"); }},
      {"delete of the inbox", false, [](auto&, auto& r) { r.fields.delete_paths = {"Updata"}; },
       [](const auto&) { return std::string("the update package cannot delete protected path: Updata"); }},
      {"unsafe payload root", false, [](auto&, auto& r) { r.fields.payload_root = "../up"; },
       [](const auto&) { return std::string("unsafe relative path: ../up"); }},
      {"unsafe zip folder", false, [](auto&, auto& r) { r.zip_folder = "C:/release"; },
       [](const auto&) { return std::string("unsafe relative path: C:/release"); }},
      {"second manifest", false,
       [](auto& t, auto&) { write_text(t.source() / "docs" / "Update-Info.json", "{}"); },
       [](const auto&) {
         // The reader refuses a ZIP with two files of this name, at any depth and in any letter
         // case, so a payload file that bears it would make the package unreadable.
         return std::string("a package cannot carry a file named update-info.json: docs/Update-Info.json");
       }},
      {"marker of another version", false, [](auto&, auto& r) { r.fields.version = "2.1.0"; },
       [marker](const auto& t) { return marker(t) + " names version 2.0.0, but the package is version 2.1.0"; }},
      {"marker naming a missing launcher", false,
       [](auto& t, auto& r) {
         // The launcher is renamed and the request names the new file, so manifest and folder
         // agree. What remains wrong is the marker, which still names the old launcher.
         ASSERT_TRUE(rename_replace(t.source() / "Brisvane Windows.exe", t.source() / "Brisvane.exe"));
         r.fields.launcher_exe = "Brisvane.exe";
       },
       [marker](const auto& t) { return marker(t) + ": app marker points to a missing launcher"; }},
      {"no marker", false,
       [](auto& t, auto& r) {
         // The request supplies each field the marker would have given, so nothing is missing from
         // the manifest. The marker is still required as a file of the package; the next case
         // leaves the fields out and fails earlier, for want of a product.
         ASSERT_TRUE(delete_file(t.source() / "app-product.json"));
         r.fields.product = "brisvane-windows";
         r.fields.channel = "stable";
         r.fields.version = "2.0.0";
         r.fields.entry_exe = "app/entry.exe";
         r.fields.launcher_exe = "Brisvane Windows.exe";
         r.fields.updater_exe = "brisvane-updater.exe";
       },
       [](const auto&) {
         return std::string(
             "the folder has no app-product.json; the agent finishes an update only when the installed "
             "app-product.json names the package's product, channel and version");
       }},
      {"no marker and no product", false,
       [](auto& t, auto&) { ASSERT_TRUE(delete_file(t.source() / "app-product.json")); },
       [](const auto&) {
         return std::string("missing --product: give it, or put an app-product.json that names it in the folder");
       }},
      {"broken marker", false,
       [](auto& t, auto&) { write_text(t.source() / "app-product.json", "{\"formatVersion\": 1,}"); },
       [marker](const auto& t) { return marker(t) + ": trailing comma at line 1 column 21"; }},
      {"output inside the folder", false, [](auto& t, auto& r) { r.output = t.source() / "app" / "pkg.zip"; },
       [](const auto& t) {
         return "the package would be written inside the folder being packed: " +
                path_to_text(t.source() / "app" / "pkg.zip");
       }},
      {"output naming a folder", false, [](auto& t, auto& r) { r.output = t.out(); },
       [](const auto& t) { return "cannot write " + path_to_text(t.out()) + ": it is a folder"; }},
      {"link", true,
       [](auto& t, auto&) {
         std::error_code error;
         std::filesystem::create_symlink(t.source() / "readme.txt", t.source() / "app" / "link.txt", error);
         // ASSERT returns from this lambda alone; the loop below still goes on with the case.
         ASSERT_FALSE(error) << error.message();
       },
       [](const auto& t) {
         return path_to_text(t.source() / "app" / "link.txt") + " is a link; a package holds only regular files";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_posix_names && !posix_names()) continue;
    PackFolder fresh;
    BuildRequest r = fresh.request();
    // The request is made before the setup runs, so a case can change both the folder and the
    // request.
    c.setup(fresh, r);
    auto built = fresh.build(r);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.expected(fresh));
    EXPECT_EQ(folder_names(fresh.out()), std::vector<std::string>{});
    // One case places its output inside the source folder, where the listing of the output folder
    // would not show it.
    EXPECT_FALSE(path_exists(fresh.source() / "app" / "pkg.zip"));
  }
}

TEST_F(PackBuildTest, CompanionNameTakenByAFolderIsRefusedAndTheFolderKept) {
  // The request is unsigned, yet a folder named like the signature is refused as well: an unsigned
  // build has to clear that name of an earlier signature, and it must not delete a folder for
  // that.
  for (const char* suffix : {".sha256", ".minisig"}) {
    SCOPED_TRACE(suffix);
    PackFolder fresh;
    const std::filesystem::path folder = with_suffix(fresh.package(), suffix);
    write_text(folder / "notes.txt", "keep me");
    auto built = fresh.build(fresh.request());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "cannot write " + path_to_text(folder) + ": it is a folder");
    EXPECT_EQ(read_text(folder / "notes.txt"), "keep me");
    // The folder is all that is left, so the clash is found before the package itself is put in
    // place.
    EXPECT_EQ(folder_names(fresh.out()), std::vector<std::string>{path_to_text(folder.filename())});
  }
}

// The three files of a signed build, and what each holds.
std::vector<std::pair<std::string, std::string>> package_files(const std::filesystem::path& package) {
  std::vector<std::pair<std::string, std::string>> files;
  // The fixed order lets two results be compared as a whole, and the suffix stored beside each
  // content shows which file differs.
  for (const char* suffix : {"", ".sha256", ".minisig"}) {
    files.emplace_back(suffix, read_text(with_suffix(package, suffix)));
  }
  return files;
}

TEST_F(PackBuildTest, FailedRebuildKeepsThePreviousPackageSidecarAndSignature) {
  BuildRequest signed_request = request();
  signed_request.signing_key = testing::make_key_pair();
  ASSERT_TRUE(build(signed_request));
  const auto previous = package_files(package());
  // A file in the protected inbox makes the second build fail during validation.
  write_text(source() / "updata" / "seed.zip", "x");
  // Another method would give other bytes, so if the failed build had replaced the package, the
  // comparison below would show it.
  signed_request.method = ZipMethod::Deflate;
  ASSERT_FALSE(build(signed_request));
  EXPECT_EQ(package_files(package()), previous);
  EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"pkg.zip", "pkg.zip.minisig", "pkg.zip.sha256"}));
}

// An earlier build's signature would not match the new package, and the agent would refuse it.
TEST_F(PackBuildTest, UnsignedRebuildRemovesTheEarlierSignature) {
  BuildRequest signed_request = request();
  signed_request.signing_key = testing::make_key_pair();
  ASSERT_TRUE(build(signed_request));
  // The plain request has no signing key. Its output name is the same, so the signature of the
  // first build lies beside the new package's place.
  auto built = build(request(ZipMethod::Deflate));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_FALSE(built->signature);
  EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"pkg.zip", "pkg.zip.sha256"}));
}

// The rebuild fails at each step that moves the new package, sidecar and signature into
// place: the previous files stay whole, and nothing else is left beside them.
TEST_F(PackBuildTest, RebuildThatCannotMoveItsFilesIntoPlaceKeepsThePreviousOnes) {
  BuildRequest signed_request = request();
  signed_request.signing_key = testing::make_key_pair();
  ASSERT_TRUE(build(signed_request));
  const std::filesystem::path sidecar = with_suffix(package(), ".sha256");
  const std::filesystem::path signature = with_suffix(package(), ".minisig");
  const auto previous = package_files(package());
  // The fault reports its default error code, so the expected text is made from the same code and
  // fits whichever system runs the test.
  const std::string failure = ": " + system_error_text(FileFault{}.error_code);
  struct Case {
    std::string step;
    std::filesystem::path path;  // the rename that fails names this path
    // The first rename naming a path sets the old file aside; the second moves the new file there.
    // When the second fails, the old files have already been moved and must be put back.
    int call;                    // ... in this call naming it
    std::string error;
  };
  const std::vector<Case> cases = {
      {"setting the previous package aside", package(), 1, "cannot replace " + path_to_text(package()) + failure},
      {"setting the previous sidecar aside", sidecar, 1, "cannot replace " + path_to_text(sidecar) + failure},
      {"setting the previous signature aside", signature, 1, "cannot replace " + path_to_text(signature) + failure},
      {"moving the signature into place", signature, 2,
       "cannot move the signature into place at " + path_to_text(signature) + failure},
      {"moving the sidecar into place", sidecar, 2,
       "cannot move the sidecar into place at " + path_to_text(sidecar) + failure},
      {"moving the package into place", package(), 2,
       "cannot move the package into place at " + path_to_text(package()) + failure},
  };
  signed_request.method = ZipMethod::Deflate;
  // Each failure must leave the three files as they were, which is also what the next case starts
  // from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The fault lasts for one pass of the loop and hits a single step, so the steps before it
    // really happen and have to be undone.
    ScopedFileFault fault(FileFault{.operation = FileOperation::Rename, .first_call = c.call, .path = c.path});
    auto built = build(signed_request);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.error);
    EXPECT_EQ(package_files(package()), previous);
    EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"pkg.zip", "pkg.zip.minisig", "pkg.zip.sha256"}));
  }
}

TEST_F(PackBuildTest, InterruptedBuildRemovesItsTemporaryPackage) {
  ASSERT_TRUE(build(request()));
  const std::string previous = read_text(package());
  {
    // The request is already set when the build starts. The inner block ends the guard before the
    // files are checked.
    InterruptGuard interrupt;
    auto built = build(request(ZipMethod::Deflate));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "interrupted");
  }
  // The interrupted build used another method than the first, so equal bytes mean that the earlier
  // package was not touched.
  EXPECT_EQ(read_text(package()), previous);
  EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"pkg.zip", "pkg.zip.sha256"}));
}

TEST_F(PackBuildTest, UnreadableFileIsRefusedAndNothingIsWritten) {
  const std::filesystem::path locked = source() / "app" / "locked.dat";
  write_text(locked, "secret");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // Taking all permissions away does not stop a privileged user, so the test tries to open the
  // file. If that fails, the build can run in this process; if it works, the build needs a process
  // with fewer rights.
  auto probe = File::open_read(locked);
  if (!probe) {
    auto built = build(request());
    ASSERT_FALSE(built);
    // The reason is taken from the failed attempt above, so the expected text matches the system's
    // own wording.
    EXPECT_EQ(built.error().message, "cannot read " + path_to_text(locked) + ": " + probe.error().message);
    EXPECT_EQ(folder_names(out()), std::vector<std::string>{});
    return;
  }
  // A privileged user reads any file, so the tool runs as an unprivileged one; its messages
  // are merged into the output that is captured.
  const std::optional<std::filesystem::path> setpriv = find_system_tool("setpriv");
  const std::optional<std::filesystem::path> shell = find_system_tool("sh");
  // Without both tools there is no way to give up the rights, and the build would simply succeed;
  // the test is skipped rather than failed.
  if (!setpriv || !shell) GTEST_SKIP() << "no way here to make a file unreadable for this user";
  ASSERT_TRUE(probe->close());
  // The unprivileged user must be able to write here. Otherwise the refusal could come from the
  // output folder and not from the locked file.
  std::filesystem::permissions(out(), std::filesystem::perms::all);
  ProcessSpec launch;
  launch.program = *shell;
  // The "sh" after the script becomes $0, and what follows becomes "$@", passed on word for word,
  // so paths with spaces stay whole. exec replaces the shell, which makes the exit code that of
  // the tool. Clearing the groups drops access the caller's other groups might still give.
  launch.args = {"-c",
               "exec \"$@\" 2>&1",
               "sh",
               path_to_text(*setpriv),
               "--reuid=65534",
               "--regid=65534",
               "--clear-groups",
               path_to_text(testing::built_program("pack", "brisvane-pack")),
               "build",
               path_to_text(source()),
               "--output",
               path_to_text(package())};
  auto run = run_and_capture(launch);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 1);
  // The whole output is compared, so the tool may print nothing besides this one line.
  EXPECT_EQ(run->standard_output,
            "brisvane-pack: cannot read " + path_to_text(locked) + ": Permission denied (os error 13)\n");
  EXPECT_EQ(folder_names(out()), std::vector<std::string>{});
}

}  // namespace
}  // namespace brisvane
