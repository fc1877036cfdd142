// The installed-build record and the removal of superseded packages after a confirmed update.
#include "transaction/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "records/app_root_build.h"
#include "records/state_dir.h"
#include "support/package_builder.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::write_text;

// Without a build the manifest's build_id is cleared, so whatever make_manifest puts there cannot
// leak into a test.
UpdateManifest installed_manifest(const std::string& version, std::optional<std::uint64_t> build) {
  UpdateManifest manifest = testing::make_manifest(version, testing::default_payload(version));
  manifest.build_id = build;
  return manifest;
}

// Compares the text byte for byte: keys in alphabetical order, two spaces of indentation, null for
// an absent value, and no newline at the end.
TEST(InstalledBuildTest, ExactBytes) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> build;
    std::optional<std::string> created;
    std::string expected;
  };
  // The last case takes the largest 64-bit unsigned number, which a signed integer or a double
  // could not hold exactly. Quotes, the backslash and the newline come out escaped, while the
  // Chinese characters stay as they are.
  const std::vector<Case> cases = {
      {"buildId without createdAt", 7, std::nullopt,
       "{\n  \"buildId\": 7,\n  \"createdAt\": null,\n  \"updatedAt\": 1700000000000,\n"
       "  \"version\": \"2.0.0\"\n}"},
      {"neither", std::nullopt, std::nullopt,
       "{\n  \"buildId\": null,\n  \"createdAt\": null,\n  \"updatedAt\": 1700000000000,\n"
       "  \"version\": \"2.0.0\"\n}"},
      {"both, text escaped", 18446744073709551615u, "2026-03-01 \"夜间\"\\\n",
       "{\n  \"buildId\": 18446744073709551615,\n  \"createdAt\": \"2026-03-01 \\\"夜间\\\"\\\\\\n\",\n"
       "  \"updatedAt\": 1700000000000,\n  \"version\": \"2.0.0\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest manifest = installed_manifest("2.0.0", c.build);
    manifest.created_at = c.created;
    // The time is an argument of format_installed_build, which is what makes a fixed expected text
    // possible.
    EXPECT_EQ(format_installed_build(manifest, 1700000000000), c.expected);
  }
}

// Writes over an existing record twice, first with a build and then without one. The second round
// replaces the record of the first, so its buildId must turn into null and not keep the 7.
TEST(InstalledBuildTest, WritesAndReplacesTheWholeRecord) {
  testing::TempDir dir;
  testing::ScopedStateRoot state(dir.path());
  const std::filesystem::path target = state_dir() / "installed-build.json";
  // A previous record with a key the new one does not have.
  write_text(target, "{\n  \"buildId\": 3,\n  \"channel\": \"beta\",\n  \"createdAt\": \"old\"\n}");

  for (std::optional<std::uint64_t> build : {std::optional<std::uint64_t>(7), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(build ? "with buildId" : "without buildId");
    // The write takes its time from the clock, so it is enclosed between two readings. With
    // 1700000000 before and 1700000001 after, updatedAt may be 1700000000000 or 1700000001000.
    std::uint64_t before = wall_clock_seconds();
    write_installed_build(installed_manifest("2.0.0", build));
    std::uint64_t after = wall_clock_seconds();

    std::string written = read_text(target);
    const std::string key = "\"updatedAt\": ";
    auto at = written.find(key);
    ASSERT_NE(at, std::string::npos) << written;
    // stoull stops at the first character that is not a digit, here the comma after the number.
    std::uint64_t updated = std::stoull(written.substr(at + key.size()));
    // The record counts in milliseconds but the clock is read in whole seconds, so the last three
    // digits are zero.
    EXPECT_EQ(updated % 1000, 0u);
    EXPECT_GE(updated, before * 1000);
    EXPECT_LE(updated, after * 1000);
    UpdateManifest manifest = installed_manifest("2.0.0", build);
    // Formatting the same manifest with the time found must give the whole file. This also proves
    // that the old channel key is gone, as nothing is merged from the previous record.
    EXPECT_EQ(written, format_installed_build(manifest, updated));
  }
  // Only the record is left in the folder: the temporary file was moved into place.
  auto entries = list_directory(target.parent_path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const DirEntry& entry : *entries) names.push_back(path_to_text(entry.name));
  EXPECT_EQ(names, std::vector<std::string>{"installed-build.json"});
}

// Two levels of the state root are missing, and the write must make them itself.
TEST(InstalledBuildTest, CreatesTheStateFolder) {
  testing::TempDir dir;
  testing::ScopedStateRoot state(dir / "not" / "yet");
  write_installed_build(installed_manifest("2.0.0", 7));
  EXPECT_TRUE(is_file(state_dir() / "installed-build.json"));
}

// The record the package checks read lies in the app root's inbox; the state folder's is the
// application's copy. Both hold the same record.
TEST(InstalledBuildTest, RecordedInTheAppRootAndTheStateFolder) {
  // One call writes two files. The app root's copy is read through read_app_root_build, the other
  // as plain text.
  testing::TempDir dir;
  testing::ScopedStateRoot state(dir / "state");
  const std::filesystem::path inbox = dir / "app" / "updata";
  ASSERT_TRUE(create_folders(inbox));
  record_installed_build(inbox, installed_manifest("2.0.0", 7));
  auto in_app_root = read_app_root_build(inbox);
  // Two checks for two outcomes: the first fails when reading went wrong, the second when reading
  // worked but found no record.
  ASSERT_TRUE(in_app_root) << in_app_root.error().message;
  ASSERT_TRUE(*in_app_root);
  EXPECT_EQ((*in_app_root)->version, "2.0.0");
  EXPECT_EQ((*in_app_root)->build_id, 7u);
  const std::string application_copy = read_text(state_dir() / "installed-build.json");
  // The time comes from the app root's record, so the texts match only if both copies were written
  // with the same updatedAt.
  EXPECT_EQ(application_copy, format_installed_build(installed_manifest("2.0.0", 7), (*in_app_root)->updated_at_millis));
  // This is the text log_messages gives when there is no log file: a success writes nothing to the
  // log.
  EXPECT_EQ(state.log_messages(), "<missing>");
}

// A record of the previous build must not outlive a failed write: the build is then unknown.
TEST(InstalledBuildTest, AnAppRootRecordThatCannotBeWrittenIsRemoved) {
  testing::TempDir dir;
  testing::ScopedStateRoot state(dir / "state");
  const std::filesystem::path inbox = dir / "app" / "updata";
  const std::filesystem::path record = app_root_build_path(inbox);
  // The record of build 5 is what must disappear. Were it left, a reader would take build 5 for
  // the installed one although build 7 is in place.
  write_text(record, format_installed_build(installed_manifest("2.0.0", 5), 0));
  {
    // Bound to the app root's record, so the write in the state folder is not affected. The 1000
    // failures outlast any repeated attempts at the move.
    ScopedFileFault no_rename({.operation = FileOperation::Rename, .failures = 1000, .path = record});
    record_installed_build(inbox, installed_manifest("2.0.0", 7));
  }
  // Neither the record nor a temporary file is left.
  auto entries = list_directory(inbox);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // The whole log is compared, so this failure has to be its one and only line.
  EXPECT_EQ(state.log_messages(), "[cleanup] cannot record the installed build in " + path_to_text(record) + ": " +
                                      system_error_text(5) + "\n");
  // The application's copy is written all the same.
  EXPECT_TRUE(is_file(state_dir() / "installed-build.json"));
}

// Shared set-up for the cleanup tests: an inbox and a state root of its own for each test, and a
// helper that writes packages, runs the cleanup and compares both files and log with the expected
// result.
class SupersededPackagesTest : public ::testing::Test {
 protected:
  struct Package {
    std::string file;  // relative to the inbox
    std::string version;
    std::optional<std::uint64_t> build;
    // Adjusts the manifest just before the package is written. The default does nothing, so a case
    // that needs no change can leave it out.
    std::function<void(UpdateManifest&)> change = [](UpdateManifest&) {};
  };

  // Writes each package with a sidecar, runs the cleanup, and checks which packages went
  // (with their sidecars) and that exactly those were logged.
  void expect_removed(const UpdateManifest& installed, const std::vector<Package>& packages,
                      const std::vector<std::string>& removed) {
    // Packages that should stay get a sidecar too, which shows that the cleanup does not delete
    // sidecars without their package.
    for (const Package& package : packages) {
      testing::PackageSpec package_spec = testing::make_package_spec(package.version);
      package_spec.manifest.build_id = package.build;
      package.change(package_spec.manifest);
      testing::write_package(inbox_ / package.file, package_spec);
      write_text(with_sidecar(package.file), "sidecar");
    }

    remove_superseded_packages(inbox_, installed);

    std::vector<std::string> expected_log;
    for (const Package& package : packages) {
      SCOPED_TRACE(package.file);
      // Whatever is not listed in removed must still be there, so each case checks both
      // directions.
      bool gone = std::find(removed.begin(), removed.end(), package.file) != removed.end();
      EXPECT_EQ(path_exists(inbox_ / package.file), !gone);
      EXPECT_EQ(path_exists(with_sidecar(package.file)), !gone);
      if (gone) {
        expected_log.push_back("[cleanup] removed superseded package " +
                               path_to_text(inbox_ / package.file));
      }
    }
    // Both sides are sorted, because the order in which the cleanup visits the inbox is no part of
    // what is tested. An additional line of any kind fails the comparison.
    EXPECT_EQ(logged_lines(), sorted(expected_log));
  }

  // The suffix is added to the full name and does not replace the extension: old.zip gives
  // old.zip.sha256.
  std::filesystem::path with_sidecar(const std::string& file) const {
    return inbox_ / (file + ".sha256");
  }

  // Splits the log at its newlines. For "a\nb\n" the result is a and b: after the second newline,
  // start equals the size and the loop ends without an empty last line.
  std::vector<std::string> logged_lines() const {
    std::vector<std::string> lines;
    std::string log = state_.log_messages();
    // Without this check the placeholder for an absent log would be counted as a logged line.
    if (log == "<missing>") return lines;
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      // Keeps a last line that has no newline.
      if (end == std::string::npos) end = log.size();
      lines.push_back(log.substr(start, end - start));
      start = end + 1;
    }
    return sorted(lines);
  }

  // Takes its argument by value and sorts that copy, so the caller's list keeps its order.
  static std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Must stay the first member. The two below are initialised from it, and members are destroyed
  // in reverse order, so the folder outlives the state root.
  testing::TempDir dir_;
  testing::ScopedStateRoot state_{dir_ / "state"};
  std::filesystem::path inbox_ = dir_ / "updata";
};

// The version is compared first, then the build. 1.9 goes whatever its build, and 2.1 stays
// without one. At the same version, builds 3 and 5 go and 6 stays; a missing build counts as
// lower. 2.0.0 is equal to 2.0.
TEST_F(SupersededPackagesTest, RemovesWhatIsNotNewerThanTheInstalledBuild) {
  expect_removed(installed_manifest("2.0", 5),
                 {
                     {"v1.9.zip", "1.9", std::nullopt},
                     {"v2.0-build3.zip", "2.0", 3},
                     {"v2.0-nobuild.zip", "2.0", std::nullopt},
                     {"v2.0-build5.zip", "2.0.0", 5},
                     {"v2.0-build6.zip", "2.0", 6},
                     {"v2.1.zip", "2.1", std::nullopt},
                 },
                 {"v1.9.zip", "v2.0-build3.zip", "v2.0-nobuild.zip", "v2.0-build5.zip"});
}

// With no build installed, a package of the same version stays from build 1 on. Build 0 and no
// build at all are equal to the installed one and go.
TEST_F(SupersededPackagesTest, AnAbsentInstalledBuildCountsAsZero) {
  expect_removed(installed_manifest("2.0", std::nullopt),
                 {
                     {"build1.zip", "2.0", 1},
                     {"build0.zip", "2.0", 0},
                     {"nobuild.zip", "2.0", std::nullopt},
                 },
                 {"build0.zip", "nobuild.zip"});
}

// All five packages are older than the installed version, so just the changed field can save one.
// Channel and product must match exactly, so Stable stays; the architecture is compared without
// regard to letter case, so AMD64 goes.
TEST_F(SupersededPackagesTest, OnlyTheSameProductChannelAndArchitecture) {
  // Builds a change for any text field of the manifest. The inner lambda captures by value because
  // field and value are gone by the time the package is written.
  auto set = [](std::string UpdateManifest::*field, std::string value) {
    return [field, value](UpdateManifest& manifest) { manifest.*field = value; };
  };
  expect_removed(installed_manifest("2.0", 5),
                 {
                     {"channel.zip", "1.0", std::nullopt, set(&UpdateManifest::channel, "beta")},
                     {"product.zip", "1.0", std::nullopt, set(&UpdateManifest::product, "other")},
                     {"arm64.zip", "1.0", std::nullopt, set(&UpdateManifest::arch, "arm64")},
                     {"case.zip", "1.0", std::nullopt, set(&UpdateManifest::channel, "Stable")},
                     {"amd64.zip", "1.0", std::nullopt, set(&UpdateManifest::arch, "AMD64")},
                 },
                 {"amd64.zip"});
}

// The extension counts in any letter case but has to be the last one, and folders inside the inbox
// are not searched. All four packages are old enough to go, so the name or place decides.
TEST_F(SupersededPackagesTest, OnlyZipFilesDirectlyInTheInbox) {
  expect_removed(installed_manifest("2.0", 5),
                 {
                     {"PACKAGE.ZIP", "1.0", std::nullopt},
                     {"package.zip.bak", "1.0", std::nullopt},
                     {"old.zip.failed", "1.0", std::nullopt},
                     {"nested/old.zip", "1.0", std::nullopt},
                 },
                 {"PACKAGE.ZIP"});
}

// What cannot be read cannot be shown to be superseded, so it stays, with its sidecar.
TEST_F(SupersededPackagesTest, APackageWithoutAReadableManifestStays) {
  write_text(inbox_ / "broken.zip", "not a ZIP");
  write_text(inbox_ / "broken.zip.sha256", "sidecar");
  // A valid ZIP whose manifest is cut off after the first brace, as opposed to broken.zip, which
  // cannot even be opened as a ZIP.
  testing::PackageSpec no_manifest = testing::make_package_spec("1.0");
  no_manifest.manifest_text = "{";
  testing::write_package(inbox_ / "bad-manifest.zip", no_manifest);

  // An old package beside the unreadable ones must still go. As expect_removed compares the whole
  // log, it also shows that the unreadable ones are passed over without a line.
  expect_removed(installed_manifest("2.0", 5), {{"old.zip", "1.0", std::nullopt}}, {"old.zip"});
  EXPECT_TRUE(is_file(inbox_ / "broken.zip"));
  EXPECT_TRUE(is_file(inbox_ / "broken.zip.sha256"));
  EXPECT_TRUE(is_file(inbox_ / "bad-manifest.zip"));
}

// A recovery completes a confirmed update as its agent would have: the build the journal names
// is recorded, and what it supersedes goes. An earlier agent's journal names no build.
TEST_F(SupersededPackagesTest, ARecoveredUpdateRecordsTheJournalsBuild) {
  struct Case {
    const char* name;
    std::optional<JournalBuild> build;
    std::vector<std::string> removed;
    std::optional<std::uint64_t> recorded;  // the app root's buildId; nothing: no record
    std::string log;
  };
  // Against build 200, build 150 is superseded and 250 is not. Without a build the installed one
  // counts as zero, so 150 stays as well and just the package without a build goes. The second
  // case still writes a record, with a null buildId; the third writes none.
  const Case cases[] = {
      {"the journal names build 200", JournalBuild{200, "2026-03-01"},
       {"v1.5.zip", "v2.0-nobuild.zip", "v2.0-build150.zip"}, 200, ""},
      {"the journal names a package without a build", JournalBuild{}, {"v1.5.zip", "v2.0-nobuild.zip"}, std::nullopt,
       ""},
      {"an earlier agent's journal", std::nullopt, {"v1.5.zip", "v2.0-nobuild.zip"}, std::nullopt,
       "[recovery] the journal names no build of 2.0.0: the installed build is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record of the version before the update.
    write_text(app_root_build_path(inbox_), format_installed_build(installed_manifest("1.0.0", 100), 0));
    (void)delete_file(state_dir() / "installed-build.json");
    (void)delete_file(state_.log_path());
    // Each round starts with a fresh journal; the default of build is then replaced by the case's
    // value, which may be nothing.
    TransactionJournal journal;
    journal.version = "2.0.0";
    journal.build = c.build;
    std::vector<Package> packages = {{"v1.5.zip", "1.5.0", 1},
                                     {"v2.0-nobuild.zip", "2.0.0", std::nullopt},
                                     {"v2.0-build150.zip", "2.0.0", 150},
                                     {"v2.0-build250.zip", "2.0.0", 250}};
    // Written without sidecars, unlike in expect_removed. The exact log comparison therefore also
    // shows that a missing sidecar is not reported.
    for (const Package& package : packages) {
      testing::PackageSpec package_spec = testing::make_package_spec(package.version);
      package_spec.manifest.build_id = package.build;
      testing::write_package(inbox_ / package.file, package_spec);
    }

    // The version to complete stands in both the marker and the journal, but the build comes from
    // the journal alone.
    complete_recovered_update(inbox_, testing::installed_marker("2.0.0"), journal);

    std::vector<std::string> expected_log;
    if (!c.log.empty()) expected_log.push_back(c.log);
    for (const Package& package : packages) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), package.file) != c.removed.end();
      EXPECT_EQ(path_exists(inbox_ / package.file), !gone) << package.file;
      if (gone) expected_log.push_back("[cleanup] removed superseded package " + path_to_text(inbox_ / package.file));
      (void)delete_file(inbox_ / package.file);
    }
    EXPECT_EQ(logged_lines(), sorted(expected_log));
    auto record = read_app_root_build(inbox_);
    ASSERT_TRUE(record) << record.error().message;
    // In the third case the record of 1.0.0 written above must be gone: a build nobody knows is
    // better left unrecorded than given as 100.
    EXPECT_EQ(record->has_value(), c.build.has_value());
    EXPECT_EQ(is_file(state_dir() / "installed-build.json"), c.build.has_value());
    // Checks the record before looking into it, because the expectations above do not stop the
    // test when they fail.
    if (c.build && *record) {
      EXPECT_EQ((*record)->version, "2.0.0");
      EXPECT_EQ((*record)->build_id, c.recorded);
      EXPECT_EQ((*record)->created_at, c.build->created_at);
    }
  }
}

// A package without a sidecar is removed with the usual single log line, and an inbox that does
// not exist ends the cleanup quietly instead of throwing.
TEST_F(SupersededPackagesTest, AMissingSidecarOrInboxIsNoError) {
  testing::write_package(inbox_ / "old.zip", testing::make_package_spec("1.0"));
  remove_superseded_packages(inbox_, installed_manifest("2.0", 5));
  EXPECT_FALSE(path_exists(inbox_ / "old.zip"));
  EXPECT_EQ(logged_lines(), std::vector<std::string>{"[cleanup] removed superseded package " +
                                                     path_to_text(inbox_ / "old.zip")});
  remove_superseded_packages(dir_ / "missing", installed_manifest("2.0", 5));
}

// What the log says is what happened: a package or sidecar that could not be deleted is
// named with the error, not reported as removed.
TEST_F(SupersededPackagesTest, AFailedDeletionIsLoggedWithItsError) {
  struct Case {
    const char* name;
    bool package_stays;
    bool sidecar_stays;
  };
  // The two deletions are independent: when the package stays, its sidecar is still removed, and
  // the other way round.
  const Case cases[] = {
      {"package cannot be deleted", true, false},
      {"sidecar cannot be deleted", false, true},
      {"neither can be deleted", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path package = inbox_ / "old.zip";
    const std::filesystem::path sidecar = with_sidecar("old.zip");
    testing::write_package(package, testing::make_package_spec("1.0"));
    write_text(sidecar, "sidecar");
    {
      // Zero failures leave a fault without effect, so both can be set up in every case. Each is
      // bound to one path, and both end with the block, before the files are checked and cleared
      // away.
      ScopedFileFault package_fault(
          {.operation = FileOperation::Delete, .failures = c.package_stays ? 1000 : 0, .path = package});
      ScopedFileFault sidecar_fault(
          {.operation = FileOperation::Delete, .failures = c.sidecar_stays ? 1000 : 0, .path = sidecar});
      remove_superseded_packages(inbox_, installed_manifest("2.0", 5));
    }
    EXPECT_EQ(path_exists(package), c.package_stays);
    EXPECT_EQ(path_exists(sidecar), c.sidecar_stays);
    // The package's line comes first and the sidecar's second; the log is compared unsorted, so
    // this order counts. A sidecar that was deleted gets no line of its own.
    std::string expected = c.package_stays ? "[cleanup] failed to remove superseded package " + path_to_text(package) +
                                                 ": " + system_error_text(5) + "\n"
                                           : "[cleanup] removed superseded package " + path_to_text(package) + "\n";
    if (c.sidecar_stays) {
      expected += "[cleanup] failed to remove checksum sidecar " + path_to_text(sidecar) + ": " +
                  system_error_text(5) + "\n";
    }
    EXPECT_EQ(state_.log_messages(), expected);
    // The next round writes the same names and compares the whole log again, so neither files nor
    // log lines may carry over.
    std::filesystem::remove_all(inbox_);
    std::filesystem::remove(state_.log_path());
  }
}

}  // namespace
}  // namespace brisvane
