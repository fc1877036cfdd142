// Tests of brisvane-pack's verify: each fault of a package is reported with the agent's own
// message, and the check leaves no trace.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/digest.h"
#include "base/path_ops.h"
#include "pack/package_verifier.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "platform/system_error.h"
#include "support/app_fixture.h"
#include "support/test_support.h"
#include "zip/zip_writer.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Hashes the content in one update and gives the digest as hex text, the form that both manifest
// entries and sidecars carry.
std::string sha256_of(std::string_view content) {
  Sha256 digest;
  digest.update(content);
  return to_hex(digest.finish());
}

// A package put together entry by entry, so that faults the pack tool never produces can be
// laid out: by default a valid 2.0.0 package of AppFixture's app.
struct HandMadePackage {
  // What the archive really holds is kept apart from manifest.files, which says what it should
  // hold. A test can therefore falsify one side and leave the other true.
  struct Entry {
    std::string name;
    std::string content;
  };

  // The order of the add calls matters to the fault cases: the marker has to stay first, because a
  // case rewrites entries.front(), and app/entry.exe third, because another erases entries.begin()
  // + 2.
  HandMadePackage() {
    manifest.format_version = 1;
    manifest.product = "brisvane-windows";
    manifest.channel = "stable";
    manifest.arch = "x64";
    manifest.version = "2.0.0";
    manifest.min_updater_version = 1;
    manifest.payload_root = ".";
    manifest.entry_exe = "app/entry.exe";
    manifest.launcher_exe = "Brisvane Windows.exe";
    manifest.updater_exe = "brisvane-updater.exe";
    add("app-product.json", AppFixture::marker_json("2.0.0"));
    add("Brisvane Windows.exe", "launcher 2.0.0");
    add("app/entry.exe", "entry 2.0.0");
    add("brisvane-updater.exe", "agent 2.0.0");
  }

  // Adds an entry and lists it in the manifest with its true size and digest.
  void add(std::string name, std::string content) {
    // Has to run before the next line, which moves name and content away; here they are still
    // whole, so the copy, the size and the digest are right.
    manifest.files.push_back({name, content.size(), sha256_of(content)});
    entries.push_back({std::move(name), std::move(content)});
  }

  // Gives a reference into the manifest so that a case can falsify one listing in place. The path
  // must already be listed, since the search result is dereferenced directly.
  ManifestFile& listed(std::string_view path) {
    return *std::find_if(manifest.files.begin(), manifest.files.end(),
                         [&](const ManifestFile& f) { return f.path == path; });
  }

  // Returns nothing because gtest's ASSERT macros need a void function. A failed assertion leaves
  // only this method, not the test that called it.
  void write(const std::filesystem::path& zip) const {
    auto writer = ZipWriter::create(zip);
    ASSERT_TRUE(writer) << writer.error().message;
    for (const Entry& entry : entries) ASSERT_TRUE(writer->add_file(entry.name, entry.content));
    // The manifest is formatted at this point, so edits made to it before write() count. It is in
    // neither entries nor manifest.files, which is why it adds one to the archive's entry count
    // but nothing to the payload.
    ASSERT_TRUE(writer->add_file(manifest_name, format_update_manifest(manifest)));
    ASSERT_TRUE(writer->finish());
    // Written only when set, and an older sidecar at the same path is not removed here, so a
    // caller that reuses the path has to remove it first.
    if (sidecar) write_text(with_suffix(zip, ".sha256"), *sidecar);
  }

  UpdateManifest manifest;
  std::vector<Entry> entries;
  std::string manifest_name = "update-info.json";
  std::optional<std::string> sidecar;
};

// Temporary folders of the checks land in a folder of the test's own.
class PackVerifyTest : public ::testing::Test {
 protected:
  std::filesystem::path package() const { return app_.temp() / "pkg.zip"; }
  std::filesystem::path temp_root() const { return app_.temp() / "tmp"; }

  // Without app_dir the package is judged on its own; with it, the marker of the installed app is
  // taken into account too. The meter is switched off and given a private stream, which keeps
  // progress out of the test output.
  Result<VerifySummary> verify(std::optional<std::filesystem::path> app_dir = std::nullopt) {
    ProgressMeter silent(progress_text_, false);
    return verify_package({package(), std::move(app_dir)}, silent);
  }

  // Has to be declared before the members below: they are initialised in declaration order, and
  // temp_root() is built from app_.temp().
  AppFixture app_{"1.0.0"};
  // Three variables are set because platforms look at different ones for the temporary folder:
  // POSIX systems use TMPDIR, while Windows looks at TMP and then TEMP.
  ScopedEnv tmpdir_{"TMPDIR", path_to_text(temp_root())};
  ScopedEnv tmp_{"TMP", path_to_text(temp_root())};
  ScopedEnv temp_{"TEMP", path_to_text(temp_root())};
  std::ostringstream progress_text_;
  // Held as a member so that the folder is created while the fixture is constructed. It must exist
  // before a test body runs, since the tests list it afterwards and assert that the listing
  // succeeds.
  bool made_temp_root_ = create_folders(temp_root()).has_value();
};

TEST_F(PackVerifyTest, ValidPackageIsSummarisedWithoutTrace) {
  HandMadePackage made;
  made.manifest.build_id = 9;
  made.write(package());
  auto summary = verify(app_.root());
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->manifest.version, "2.0.0");
  EXPECT_EQ(summary->manifest.build_id, 9u);
  EXPECT_EQ(summary->manifest_entry, RelativePath{"update-info.json"});
  EXPECT_FALSE(summary->sidecar);
  // Filled because verify() was given the app's root. The version comes from the fixture's
  // installed marker, 1.0.0, and not from the 2.0.0 marker in the package.
  ASSERT_TRUE(summary->installed);
  EXPECT_EQ(summary->installed->version, "1.0.0");
  // Five is the four payload entries plus the manifest that write() adds.
  EXPECT_EQ(summary->methods, (std::map<std::string, std::size_t>{{"deflate", 5}}));
  std::uint64_t bytes = 0;
  // Sums uncompressed sizes, for example 14 for "launcher 2.0.0" and 11 for "entry 2.0.0". The
  // manifest is not among made.entries, so the expected total leaves it out.
  for (const auto& entry : made.entries) bytes += entry.content.size();
  EXPECT_EQ(summary->payload_bytes, bytes);

  // Without a sidecar the agent itself logs one line; a release check must not.
  EXPECT_FALSE(path_exists(app_.state().log_path()));
  // Whatever the check put into the temporary folder has to be gone by the time it returns.
  auto left = list_directory(temp_root());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A package that cannot be opened is named, whatever the system's reason.
TEST_F(PackVerifyTest, APackageThatCannotBeOpenedIsNamed) {
  // No package was written, so the path does not exist. The expected text takes its reason from
  // the system's own wording for NotFound, so it does not depend on the platform.
  auto summary = verify();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "cannot open " + path_to_text(package()) + ": " +
                                         system_error_text(error_code_of(ErrorKind::NotFound)));
  EXPECT_EQ(summary.error().kind, ErrorKind::NotFound);
}

// The whole message is compared, so a case also fails when a different check catches its fault
// first. "entry 2.0.0" has 11 bytes, so listing 12 is a pure size fault. Old/Update-Info.json and
// APP/Entry.EXE, as laid out here, show that manifest names and entry paths are matched without
// regard to case, and the manifest even in a subfolder.
TEST_F(PackVerifyTest, FaultsAreReportedWithTheAgentsMessages) {
  const struct {
    const char* name;
    std::function<void(HandMadePackage&)> change;
    std::string expected;
  } cases[] = {
      {"sidecar of other content", [](auto& p) { p.sidecar = sha256_of("other") + "  pkg.zip\n"; },
       "ZIP SHA-256 does not match its sidecar"},
      {"sidecar without a digest", [](auto& p) { p.sidecar = "pkg.zip\n"; }, "invalid ZIP SHA-256 sidecar"},
      // The agent validates every package before it checks the chosen one's sidecar.
      {"sidecar of other content and a digest that is not hex",
       [](auto& p) {
         p.sidecar = sha256_of("other") + "  pkg.zip\n";
         // 64 characters is the right length for a SHA-256 in hex, so only the letter g makes it
         // invalid.
         p.listed("app/entry.exe").sha256 = std::string(64, 'g');
       },
       "invalid SHA-256 for app/entry.exe"},
      {"preserve that keeps the marker", [](auto& p) { p.manifest.preserve = {"app-product.json"}; },
       "preserved path covers a file the update must install: app-product.json"},
      {"unsafe entry name", [](auto& p) { p.entries.push_back({"../evil.dll", "x"}); },
       "unsafe ZIP path: ../evil.dll"},
      {"second manifest", [](auto& p) { p.entries.push_back({"old/Update-Info.json", format_update_manifest(p.manifest)}); },
       "the ZIP contains more than one update-info.json"},
      {"digest that is not hex", [](auto& p) { p.listed("app/entry.exe").sha256 = std::string(64, 'g'); },
       "invalid SHA-256 for app/entry.exe"},
      {"entry outside the payload folder",
       [](auto& p) {
         // With app as the payload folder, app-product.json lies beside it instead of under it. As
         // the first entry it is the one the message names.
         p.manifest.payload_root = "app";
         p.manifest.files = {{"Brisvane Windows.exe", 11, sha256_of("entry 2.0.0")},
                             {"app/entry.exe", 1, sha256_of("x")},
                             {"brisvane-updater.exe", 1, sha256_of("x")}};
       },
       "unexpected file outside payload: app-product.json"},
      {"file where a preserved file's folder belongs", [](auto& p) { p.manifest.preserve = {"App/Entry.exe/user.ini"}; },
       "file path is an ancestor of a preserved path: app/entry.exe"},
      {"unlisted entry", [](auto& p) { p.entries.push_back({"extra.txt", "x"}); },
       "unexpected file not listed in update-info.json: extra.txt"},
      {"duplicate entry by path key", [](auto& p) { p.entries.push_back({"APP/Entry.EXE", "entry 2.0.0"}); },
       "duplicate ZIP file: APP\\Entry.EXE"},
      {"size other than listed", [](auto& p) { p.listed("app/entry.exe").size = 12; },
       "size mismatch for app/entry.exe"},
      {"listed file absent", [](auto& p) { p.entries.erase(p.entries.begin() + 2); },
       "the ZIP is missing one or more files from update-info.json"},
      {"content other than listed", [](auto& p) { p.listed("app/entry.exe").sha256 = sha256_of("entry 2.0.1"); },
       "payload SHA-256 mismatch: app/entry.exe"},
      {"packaged marker of another version",
       [](auto& p) {
         // The marker says 1.9.0 while the manifest stays at 2.0.0. Its listing is recomputed for
         // the new content; otherwise the size or digest check would fail before the versions are
         // compared.
         p.entries.front().content = AppFixture::marker_json("1.9.0");
         p.listed("app-product.json") = {"app-product.json", p.entries.front().content.size(),
                                         sha256_of(p.entries.front().content)};
       },
       "the installed app-product.json does not match the update package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh package each round keeps one case's change out of the next. The ZIP path is shared,
    // hence the removal of a sidecar that an earlier case may have left.
    HandMadePackage made;
    c.change(made);
    (void)remove_path(with_suffix(package(), ".sha256"));
    made.write(package());
    // No app folder is passed: these faults lie in the package alone, even the last one, whose
    // message speaks of the installed marker.
    auto summary = verify();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, c.expected);
    // Cleaning up is required on the failing paths as well, wherever the check stopped.
    auto left = list_directory(temp_root());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
}

// One valid 2.0.0 package serves all three cases; only the installed marker changes, so each
// refusal comes from comparing the app with the package or the agent.
TEST_F(PackVerifyTest, InstalledAppRootRefusesWhatTheAgentRefuses) {
  HandMadePackage().write(package());
  const struct {
    const char* name;
    std::string marker;
    std::string expected;
  } cases[] = {
      {"newer installed", AppFixture::marker_json("3.0.0"), "refusing to downgrade from 3.0.0 to 2.0.0"},
      {"another channel", [] {
         // Swaps the 6 characters of "stable" for "beta" and leaves the rest of the marker alone.
         // The word must occur in it, since replace throws std::out_of_range when given npos.
         std::string text = AppFixture::marker_json("1.0.0");
         text.replace(text.find("stable"), 6, "beta");
         return text;
       }(),
       "the package belongs to a different release channel"},
      {"installed for arm64", AppFixture::marker_json("1.0.0", "arm64"),
       "the installed app architecture does not match this update agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the marker of the round before, so no case depends on an earlier one.
    write_text(app_.root() / "app-product.json", c.marker);
    auto summary = verify(app_.root());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, c.expected);
  }
}

}  // namespace
}  // namespace brisvane
