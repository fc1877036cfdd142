// A run from start to the chosen, verified package on real folders: what is chosen, what is
// quarantined, which records and log lines are written, and the restart after failure.
#include <gtest/gtest.h>

#include "base/path_ops.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "run/agent_main.h"
#include "run/package_selection.h"
#include "run/run_start.h"
#include "support/app_fixture.h"
#include "support/package_builder.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::write_text;

std::string text(const std::filesystem::path& path) { return path_to_text(path); }

// Runs the agent as from its command line. The return value is not looked at; tests judge a run by
// its record, its log and the folders it leaves.
void run_agent(const AppFixture& app) { agent_main({"--app-dir", text(app.root())}); }

// Only the package choice of a run, for packages that a whole run would go on to install.
void choose_package(const AppFixture& app) {
  AgentArgs args = parse_agent_args({"--app-dir", text(app.root())});
  args.inbox = app.inbox();
  ASSERT_TRUE(check_app_dir_and_inbox(args));
  // Clock and process id together keep the ids of separate runs apart.
  auto selected = select_package(args, make_transaction_id(wall_clock_millis(), current_pid()));
  ASSERT_TRUE(selected) << selected.error().message;
  // Selection has two layers: an error, ruled out above, and success without a package, ruled out
  // here.
  ASSERT_TRUE(selected->has_value());
  EXPECT_TRUE(is_folder((*selected)->workspace.extract_dir));
  // The rest of a run does not follow here, so the workspace that selection left in place is
  // removed by hand.
  EXPECT_TRUE(remove_path((*selected)->workspace.root));
}

// Reads the record as text, one field to a line, and returns the raw remainder of that line.
// Quotes and the trailing comma are included, which is why expectations look like "\"failed\"," or
// "null,".
std::string record_field(const std::string& record, const std::string& key) {
  auto at = record.find("\"" + key + "\": ");
  if (at == std::string::npos) return "<none>";
  // The 4 covers the two quotes, the colon and the space: for status, the value starts 10
  // characters after the opening quote.
  auto start = at + key.size() + 4;
  return record.substr(start, record.find_first_of("\n", start) - start);
}

TEST(PackageSelectionTest, ChoosesTheNewestAndLeavesTheOthers) {
  AppFixture app;
  testing::write_package(app.inbox() / "a.zip", testing::make_package_spec("1.2.0"));
  // 1.10.0 is newer than 1.2.0 only when the parts are compared as numbers; as text it would sort
  // first and lose.
  testing::write_package(app.inbox() / "b.zip", testing::make_package_spec("1.10.0"));
  choose_package(app);
  std::string record = read_text(app.state().result_path());
  EXPECT_EQ(record_field(record, "status"), "\"preparing\",");
  EXPECT_EQ(record_field(record, "message"), "\"正在检查更新包\",");
  EXPECT_EQ(record_field(record, "version"), "\"1.10.0\",");
  EXPECT_NE(record_field(record, "packagePath").find("b.zip"), std::string::npos);
  EXPECT_EQ(record_field(record, "progress"), "10,");
  EXPECT_TRUE(is_file(app.inbox() / "a.zip"));
  EXPECT_TRUE(is_file(app.inbox() / "b.zip"));
  std::string log = app.state().log_messages();
  // A missing sidecar is logged and tolerated, since the manifest inside the package still lists
  // its files.
  EXPECT_NE(log.find("[verify] ZIP checksum sidecar is absent; relying on the internal file "
                     "inventory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[fatal]"), std::string::npos) << log;
  // The run's workspace and health folder were prepared.
  EXPECT_TRUE(is_folder(app.state().result_path().parent_path() / "transactions"));
}

TEST(PackageSelectionTest, CorruptPackageIsQuarantinedAndTheValidOneChosen) {
  AppFixture app;
  // One unreadable file must not end the run: it is renamed with .failed added, and the choice
  // goes on among the rest.
  write_text(app.inbox() / "broken.zip", "not a zip");
  testing::write_package(app.inbox() / "good.zip", testing::make_package_spec("2.0.0"));
  choose_package(app);
  EXPECT_TRUE(is_file(app.inbox() / "broken.zip.failed"));
  EXPECT_TRUE(is_file(app.inbox() / "good.zip"));
  EXPECT_EQ(record_field(read_text(app.state().result_path()), "status"), "\"preparing\",");
}

TEST(PackageSelectionTest, AllRefusedListsEveryReasonAndQuarantinesEach) {
  AppFixture app("1.5.0");
  testing::write_package(app.inbox() / "old.zip", testing::make_package_spec("1.4.0"));
  testing::PackageSpec other = testing::make_package_spec("2.0.0");
  other.manifest.product = "someone-else";
  testing::write_package(app.inbox() / "other.zip", other);
  // The content is no valid sidecar, yet the reason expected below is the product. The file is
  // there to show that a sidecar follows its package into quarantine.
  write_text(app.inbox() / "other.zip.sha256", "x");
  run_agent(app);

  // Rejections follow the listing order, whichever it is.
  std::string old_reason = text(app.inbox() / "old.zip") + ": refusing to downgrade from 1.5.0 to 1.4.0";
  std::string other_reason =
      text(app.inbox() / "other.zip") + ": the package belongs to a different product";
  std::string log = app.state().log_messages();
  std::string first = "no usable update package was found: " + old_reason + " | " + other_reason;
  std::string second = "no usable update package was found: " + other_reason + " | " + old_reason;
  bool either = log.find("[fatal] " + first + "\n") != std::string::npos ||
                log.find("[fatal] " + second + "\n") != std::string::npos;
  EXPECT_TRUE(either) << log;
  EXPECT_TRUE(is_file(app.inbox() / "old.zip.failed"));
  EXPECT_TRUE(is_file(app.inbox() / "other.zip.failed"));
  // The ending goes after the new package name, so that the renamed pair still belongs together.
  EXPECT_TRUE(is_file(app.inbox() / "other.zip.failed.sha256"));
  std::string record = read_text(app.state().result_path());
  EXPECT_EQ(record_field(record, "status"), "\"failed\",");
  // Null because no package was ever chosen. When one is chosen and fails later, its version is
  // recorded, as in the sidecar mismatch test.
  EXPECT_EQ(record_field(record, "version"), "null,");
  EXPECT_EQ(record_field(record, "packagePath"), "null,");
  // The app is started again although this agent never stopped it.
  ASSERT_TRUE(testing::wait_for_file(app.child_report()));
  EXPECT_EQ(read_text(app.child_report()), "arg=--skip-update-once\ncwd=" + text(app.root()) + "\n");
}

TEST(PackageSelectionTest, SidecarMismatchFailsQuarantinesAndCleansTheWorkspace) {
  AppFixture app;
  testing::write_package(app.inbox() / "pkg.zip", testing::make_package_spec("2.0.0"));
  // A well-formed digest of other content, so the failure is a mismatch and not an invalid
  // sidecar.
  write_text(app.inbox() / "pkg.zip.sha256", testing::sha256_of("other") + "  pkg.zip\n");
  run_agent(app);
  std::string record = read_text(app.state().result_path());
  EXPECT_EQ(record_field(record, "status"), "\"failed\",");
  // The record puts a prefix for the user before the reason, while the log's fatal line carries
  // the bare reason.
  EXPECT_EQ(record_field(record, "message"),
            "\"更新包检查失败: ZIP SHA-256 does not match its sidecar\",");
  EXPECT_EQ(record_field(record, "version"), "\"2.0.0\",");
  EXPECT_TRUE(is_file(app.inbox() / "pkg.zip.failed"));
  EXPECT_TRUE(is_file(app.inbox() / "pkg.zip.failed.sha256"));
  std::string log = app.state().log_messages();
  // The fatal line has to be the last one, so the quarantine line looked for below was logged
  // before it.
  EXPECT_TRUE(log.ends_with("[fatal] ZIP SHA-256 does not match its sidecar\n")) << log;
  EXPECT_NE(log.find("[quarantine] " + text(app.inbox() / "pkg.zip.failed") + "\n"),
            std::string::npos);
}

TEST(PackageSelectionTest, UnreadableMarkerRestartsTheCommandLineLauncher) {
  AppFixture app;
  // Cut-off JSON: the marker cannot be parsed and so cannot name a launcher, which leaves the one
  // from the command line.
  write_text(app.root() / "app-product.json", "{");
  // The copy gives the command line a launcher that exists under a name different from the usual
  // one.
  ASSERT_TRUE(copy_file_to(app.root() / "Brisvane Windows.exe", app.root() / "Other.exe"));
  agent_main({"--app-dir", text(app.root()), "--launcher-exe", "Other.exe"});
  EXPECT_TRUE(app.state().log_messages().ends_with(
      "[fatal] EOF while parsing an object at line 1 column 1\n"))
      << app.state().log_messages();
  ASSERT_TRUE(testing::wait_for_file(app.child_report()));
  EXPECT_EQ(read_text(app.child_report()), "arg=--skip-update-once\ncwd=" + text(app.root()) + "\n");
}

TEST(PackageSelectionTest, RestartPrefersTheMarkersLauncherAndRefusesUnsafeNames) {
  {
    // Each block has its own app, so the report written by the first launcher cannot be mistaken
    // for one in the second.
    AppFixture app;
    agent_main({"--app-dir", text(app.root()), "--launcher-exe", "Missing.exe"});
    // Empty inbox: the run fails and the marker's launcher, not the command line's, starts.
    EXPECT_TRUE(testing::wait_for_file(app.child_report()));
  }
  {
    AppFixture app;
    write_text(app.root() / "app-product.json", "{");
    // With the marker unreadable only the command line's name is left. The first name climbs out
    // of the app folder and the second does not exist there, so neither run may start anything.
    agent_main({"--app-dir", text(app.root()), "--launcher-exe", "../Brisvane Windows.exe"});
    agent_main({"--app-dir", text(app.root()), "--launcher-exe", "Missing.exe"});
    // That nothing starts can only be shown by waiting for a limited time; one wait serves both
    // runs, as they share the report path.
    EXPECT_FALSE(testing::wait_for_file(app.child_report(), 500));
  }
}

}  // namespace
}  // namespace brisvane
