// The installed build as each app root keeps it: the record in its inbox, read by the package
// checks, written by every path that completes an update, and never confused with another
// copy's.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "process_test_children.h"
#include "records/app_root_build.h"
#include "records/json_records.h"
#include "records/state_dir.h"
#include "run/agent_main.h"
#include "support/package_builder.h"
#include "support/package_signing.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

UpdateManifest build_of(const std::string& version, std::optional<std::uint64_t> build) {
  UpdateManifest manifest = testing::make_manifest(version, testing::default_payload(version));
  manifest.build_id = build;
  return manifest;
}

TEST(AppRootBuildTest, ReadsTheRecordAndRefusesWhatTheAgentDoesNotWrite) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no record
    std::optional<std::uint64_t> build;  // the build read
    std::string error;                   // the whole error, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, ""},
      {"as the agent writes it", format_installed_build(build_of("2.0.0", 7), 1700000000000), 7, ""},
      {"cut short", "{\"buildId\": 7,", std::nullopt, "EOF while parsing a value at line 1 column 14"},
      {"larger than any record", std::string(65537, ' '), std::nullopt, "the file is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.content) write_text(app_root_build_path(dir.path()), *c.content);
    auto read = read_app_root_build(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->has_value(), c.content.has_value());
    if (*read) {
      EXPECT_EQ((*read)->build_id, c.build);
    }
  }
}

// Two portable copies of the app, one user, one state folder: each copy's update is judged by
// its own installed build, never by the build the other copy installed last.
TEST(AppRootBuildTest, TwoCopiesSharingOneStateFolderEachKeepTheirOwnBuild) {
  UpdateRun run("copy-a");
  const KeyPair publisher = testing::make_key_pair();
  testing::trust_keys(run.app(), {&publisher});
  const std::filesystem::path copy_b = run.app().parent_path() / "copy-b";
  std::filesystem::copy(run.app(), copy_b, std::filesystem::copy_options::recursive);
  const auto update = [&](const std::filesystem::path& app, std::uint64_t build) {
    PackageSpec package = run.package("healthy");
    package.manifest.build_id = build;
    const std::filesystem::path zip = app / "updata" / ("brisvane-windows-2.0.0-" + std::to_string(build) + ".zip");
    run.drop(package, zip);
    testing::sign_package(zip, publisher);
    EXPECT_EQ(agent_main({"--app-dir", path_to_text(app), "--launcher-exe", std::string(testing::LAUNCHER)},
                         testing::short_options()),
              0);
    ASSERT_FALSE(run.statuses().empty());
    EXPECT_EQ(run.statuses().back(), "success 更新成功") << path_to_text(app) << " to build " << build;
  };
  const auto recorded = [](const std::filesystem::path& app) -> std::optional<std::uint64_t> {
    auto record = read_app_root_build(app / "updata");
    EXPECT_TRUE(record && *record) << path_to_text(app);
    return record && *record ? (*record)->build_id : std::nullopt;
  };

  update(copy_b, 100);
  update(run.app(), 300);
  // The state folder now names build 300 of 2.0.0; copy B still has build 100.
  update(copy_b, 200);
  EXPECT_EQ(recorded(run.app()), 300u);
  EXPECT_EQ(recorded(copy_b), 200u);
  // The application's copy names the build installed last, in whichever copy.
  auto application_copy = parse_installed_build(read_text(state_dir() / std::string(INSTALLED_BUILD_FILE_NAME)));
  ASSERT_TRUE(application_copy) << application_copy.error().message;
  EXPECT_EQ(application_copy->build_id, 200u);
  // And the floor holds per copy: build 250 is older than what copy A has.
  PackageSpec older = run.package("healthy");
  older.manifest.build_id = 250;
  run.drop(older);
  testing::sign_package(run.package_path(), publisher);
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "failed no usable update package was found: " + path_to_text(run.package_path()) +
                                       ": build 250 is older than the installed build 300 of version 2.0.0");
}

// The agent stops dead right after the journal says the confirmed update is final, before it
// records the build; the next agent completes that update as the first one would have.
TEST(AppRootBuildTest, ARecoveryThatCompletesAnUpdateRecordsItsBuildAndRemovesWhatItSupersedes) {
  // Each try is a whole run up to its checkpoint, seconds apiece under Wine; the recovery's code
  // is the same on both systems, and the crash tests take the Windows agent through it.
  if (get_env("WINEPREFIX")) GTEST_SKIP() << "finding the checkpoint takes a dozen runs";
  for (int n = 1; n < 40; ++n) {
    UpdateRun run;
    const std::filesystem::path superseded = run.inbox() / "brisvane-windows-1.5.0.zip";
    run.drop(run.package("healthy", "1.5.0"), superseded);
    write_text(with_suffix(superseded, ".sha256"), testing::sha256_of(read_text(superseded)) + "\n");
    run.drop(run.package("healthy"));

    // The agent in a child process that stops dead at its n-th checkpoint, naming it first.
    const std::filesystem::path report = run.temp_folder() / "checkpoint.txt";
    ProcessSpec agent;
    agent.program = testing::built_program("tests", "brisvane_test_crashing_agent");
    agent.args = {std::to_string(n), path_to_text(report), "--app-dir", path_to_text(run.app()), "--launcher-exe",
                  std::string(testing::LAUNCHER)};
    auto pid = start_detached(agent);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(testing::wait_until_gone(*pid, 120000));
    ASSERT_TRUE(path_exists(report)) << "the run ended before its journal said finished";
    if (read_text(report) != "journal finished") continue;
    EXPECT_FALSE(path_exists(app_root_build_path(run.inbox())));

    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.installed_version(), "2.0.0");
    auto record = read_app_root_build(run.inbox());
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->version, "2.0.0");
    EXPECT_EQ((*record)->build_id, 200u);
    auto application_copy = parse_installed_build(read_text(state_dir() / std::string(INSTALLED_BUILD_FILE_NAME)));
    ASSERT_TRUE(application_copy) << application_copy.error().message;
    EXPECT_EQ(application_copy->build_id, 200u);
    // The older package went as superseded, not quarantined as a downgrade.
    EXPECT_FALSE(path_exists(superseded));
    EXPECT_FALSE(path_exists(with_suffix(superseded, ".sha256")));
    EXPECT_FALSE(path_exists(with_suffix(superseded, ".failed")));
    const std::string log = run.state().log_messages();
    EXPECT_NE(log.find("[cleanup] removed superseded package " + path_to_text(superseded) + "\n"), std::string::npos)
        << log;
    return;
  }
  FAIL() << "no run stopped once its journal said finished";
}

}  // namespace
}  // namespace brisvane
