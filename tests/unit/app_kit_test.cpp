// Tests of the application library's C calls: what waits, the agent's start, the health
// reports, the agent's records, and how failures reach the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_kit/api_boundary.h"
#include "app_kit/app_identity.h"
#include "app_kit/brisvane_app.h"
#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "process_test_children.h"
#include "records/health_file.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "support/app_fixture.h"
#include "support/package_builder.h"
#include "support/test_support.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "transaction/completion.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

// The C calls take paths as char pointers, and the tests pass `text(...).c_str()` straight into
// the call. The temporary string lives until the end of that full expression, so a pointer kept
// beyond it would dangle.
std::string text(const std::filesystem::path& path) { return path_to_text(path); }

// The names in `folder`, sorted, to show that a call changed nothing there.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  // A folder that cannot be listed gives the same empty list as an empty one, so a before and
  // after comparison also works for an inbox that does not exist. It cannot tell a missing folder
  // from an empty one.
  std::vector<std::string> names;
  auto entries = list_directory(folder);
  if (!entries) return names;
  for (const DirEntry& entry : *entries) names.push_back(path_to_text(entry.name));
  // The tests compare these lists with `==`, so the result must not depend on the order in which
  // the file system returns the entries.
  std::sort(names.begin(), names.end());
  return names;
}

// Starts the error as a failure with old text. A call that succeeds has to overwrite both the code
// and the message, and a test that finds "stale" afterwards knows the call left the struct alone.
brisvane_error fresh_error() {
  brisvane_error error;
  error.code = BRISVANE_SYSTEM_ERROR;
  std::strcpy(error.message, "stale");
  return error;
}

TEST(AppKitUpdateWaitingTest, FollowsTheAgentsChoiceWithoutChangingTheInbox) {
  // Every row gets its own AppFixture in the loop below, so packages and journals put into one
  // inbox cannot influence another row.
  const struct {
    const char* name;
    // The callback returns void because gtest's ASSERT macros need a void function. A failed
    // ASSERT inside it leaves the callback, not the whole test.
    std::function<void(const AppFixture&)> prepare;
    brisvane_waiting expected;
  } cases[] = {
      {"no inbox", [](const AppFixture&) {}, BRISVANE_NOTHING_WAITS},
      {"empty inbox", [](const AppFixture& app) { ASSERT_TRUE(create_folders(app.inbox())); },
       BRISVANE_NOTHING_WAITS},
      {"a valid package",
       [](const AppFixture& app) {
         testing::write_package(app.inbox() / "Brisvane-2.0.0.zip", testing::make_package_spec("2.0.0"));
       },
       BRISVANE_PACKAGE_WAITS},
      {"a valid package named in capitals",
       [](const AppFixture& app) {
         testing::write_package(app.inbox() / "BRISVANE-2.0.0.ZIP", testing::make_package_spec("2.0.0"));
       },
       BRISVANE_PACKAGE_WAITS},
      {"only a file that is no ZIP", [](const AppFixture& app) { write_text(app.inbox() / "pkg.zip", "waiting"); },
       BRISVANE_NOTHING_WAITS},
      {"only an older package",
       [](const AppFixture& app) {
         // Together with the 1.1.0 package further down, which does count as waiting, this
         // brackets the fixture's installed version: 0.9.0 is not newer than it, 1.1.0 is.
         testing::write_package(app.inbox() / "old.zip", testing::make_package_spec("0.9.0"));
       },
       BRISVANE_NOTHING_WAITS},
      {"only another product's package",
       [](const AppFixture& app) {
         testing::PackageSpec package_spec = testing::make_package_spec("2.0.0");
         // The version alone would make this package acceptable, as the 2.0.0 rows above show, so
         // the product name has to be what rules it out.
         package_spec.manifest.product = "another-product";
         testing::write_package(app.inbox() / "other.zip", package_spec);
       },
       BRISVANE_NOTHING_WAITS},
      {"a broken package beside a valid one",
       [](const AppFixture& app) {
         // The broken file sorts before the good one. A search in name order meets it first and
         // has to go on past it instead of giving up or reporting an error.
         write_text(app.inbox() / "a-broken.zip", "not a zip");
         testing::write_package(app.inbox() / "b-good.zip", testing::make_package_spec("1.1.0"));
       },
       BRISVANE_PACKAGE_WAITS},
      {"quarantined packages and other files",
       [](const AppFixture& app) {
         // The content is a valid newer package, so the `.failed` ending of the name must be what
         // keeps it from counting.
         testing::write_package(app.inbox() / "x.zip.failed", testing::make_package_spec("2.0.0"));
         write_text(app.inbox() / "notes.txt", "");
       },
       BRISVANE_NOTHING_WAITS},
      {"an interrupted update's journal",
       [](const AppFixture& app) { write_text(app.inbox() / ".update-agent.journal", "{}"); },
       BRISVANE_INTERRUPTED_UPDATE_WAITS},
      {"a journal beside a valid package",
       [](const AppFixture& app) {
         // The package would give BRISVANE_PACKAGE_WAITS by itself. The journal takes precedence
         // over it, even when it holds no more than an empty JSON object.
         testing::write_package(app.inbox() / "new.zip", testing::make_package_spec("2.0.0"));
         write_text(app.inbox() / ".update-agent.journal", "{}");
       },
       BRISVANE_INTERRUPTED_UPDATE_WAITS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    c.prepare(app);
    // Taken after `prepare` and before the call, so that any difference found later comes from the
    // call itself.
    const std::vector<std::string> before = names_in(app.inbox());
    // Starts away from both "nothing" and "a package", so the rows expecting those answers fail if
    // the call returns success without storing one.
    brisvane_waiting waiting = BRISVANE_INTERRUPTED_UPDATE_WAITS;
    brisvane_error error = fresh_error();
    EXPECT_EQ(brisvane_update_waiting(text(app.root()).c_str(), &waiting, &error), BRISVANE_OK) << error.message;
    EXPECT_EQ(waiting, c.expected);
    // Success has to clear the error as well: the code goes from the failure set by fresh_error to
    // BRISVANE_OK and "stale" becomes the empty string.
    EXPECT_EQ(error.code, BRISVANE_OK);
    EXPECT_STREQ(error.message, "");
    // Nothing refused was quarantined, nothing was written.
    EXPECT_EQ(names_in(app.inbox()), before);
    // Asking what waits must not leave an update result behind, since a later read of the last
    // result would report an update that never ran.
    EXPECT_FALSE(path_exists(app.state().result_path()));
  }
}

TEST(AppKitUpdateWaitingTest, FailsWhenTheMarkerIsMissingOrMalformed) {
  // Swaps the number in the fixture's marker, so `"formatVersion": 1` becomes `"formatVersion": 2`
  // and the rest stays valid. It relies on the exact spacing that marker_json writes: if the text
  // is not found, `find` gives npos and `replace` throws std::out_of_range.
  const auto with_format = [](int format) {
    std::string marker = AppFixture::marker_json("1.0.0");
    const std::string field = "\"formatVersion\": 1";
    return marker.replace(marker.find(field), field.size(), "\"formatVersion\": " + std::to_string(format));
  };
  // The columns count bytes from 1. `{"formatVersion": 1,` is 20 bytes long and the parser runs
  // out at column 20. In `["1"]` the closing quote of the string is at column 4; the array's first
  // element is read where the number is expected, hence "expected u32".
  const struct {
    const char* name;
    std::optional<std::string> marker;  // nothing: no marker at all
    brisvane_result code;
    std::string message_start;  // after "cannot read {marker}: " for a read failure
  } cases[] = {
      {"missing", std::nullopt, BRISVANE_NOT_FOUND, "cannot read "},
      {"broken JSON", "{\"formatVersion\": 1,", BRISVANE_MALFORMED, "EOF while parsing a value at line 1 column 20"},
      {"wrong type", "[\"1\"]", BRISVANE_MALFORMED, "invalid type: string \"1\", expected u32 at line 1 column 4"},
      {"unknown format", with_format(2), BRISVANE_MALFORMED,
       "unsupported app marker format: 2"},
      {"another architecture", AppFixture::marker_json("1.0.0", "arm64"), BRISVANE_MALFORMED,
       "the installed app architecture does not match this update agent"},
      {"not UTF-8", "{\"product\": \"\xff\"}", BRISVANE_MALFORMED, "cannot read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    // A valid newer package waits in every row, so the BRISVANE_NOTHING_WAITS checked below comes
    // from the failure and not from an empty inbox.
    testing::write_package(app.inbox() / "new.zip", testing::make_package_spec("2.0.0"));
    const std::filesystem::path marker = app.root() / "app-product.json";
    // The fixture has already written a good marker. It has to go first, because the "missing" row
    // writes nothing in its place.
    ASSERT_TRUE(delete_file(marker));
    if (c.marker) write_text(marker, *c.marker);
    // Starts at the answer the package would deserve, which shows that a failed call resets the
    // output rather than leaving the caller's old value.
    brisvane_waiting waiting = BRISVANE_PACKAGE_WAITS;
    brisvane_error error = fresh_error();
    EXPECT_EQ(brisvane_update_waiting(text(app.root()).c_str(), &waiting, &error), c.code);
    EXPECT_EQ(error.code, c.code);
    // `rfind` with position 0 can match only at the very start, so this is a prefix test. Rows
    // that give just "cannot read " leave the path and the reason after it open.
    EXPECT_EQ(std::string(error.message).rfind(c.message_start, 0), 0u) << error.message;
    EXPECT_EQ(waiting, BRISVANE_NOTHING_WAITS);
    // The marker call, and the app root of a program in the app root, fail alike.
    brisvane_app_marker read;
    // Fills the struct with non-zero bytes so that its pointers are not NULL beforehand. The NULL
    // check on `product` then proves that the failed call cleared it.
    std::memset(&read, 0x5a, sizeof read);
    brisvane_error marker_error = fresh_error();
    EXPECT_EQ(brisvane_read_app_marker(text(app.root()).c_str(), &read, &marker_error), c.code);
    EXPECT_STREQ(marker_error.message, error.message);
    EXPECT_EQ(read.product, nullptr);
    // (Without a marker the search goes on upwards: AppKitAppRootTest.)
    if (!c.marker) continue;
    auto root = app_root_of(app.root() / "Brisvane Windows.exe");
    // Has to be an ASSERT, because the lines after it read `error()`, which exists only when the
    // call failed.
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().code, c.code);
    EXPECT_EQ(root.error().message, error.message);
  }
}

// Every pointer the contract requires, and every text, is checked before anything is done; a
// NULL `error` is accepted by every call.
TEST(AppKitArgumentsTest, RefusesNullPointersAndBrokenTexts) {
  AppFixture app;
  // With the health file named, the two report calls with broken text have a place to write to.
  // The check after the loop then shows that the text was refused before the file was touched.
  ScopedEnv health("BRISVANE_UPDATE_HEALTH_FILE", text(app.temp() / "health.json"));
  const std::string root = text(app.root());
  brisvane_waiting waiting;
  // The broken texts fail UTF-8 in different ways: `\xc3` is a lead byte with nothing after it,
  // `\xed\xa0\x80` encodes a surrogate, `\xff` occurs in no UTF-8 text, and `\xc0\xaf` is an
  // overlong form of a slash.
  const struct {
    const char* name;
    std::function<brisvane_result(brisvane_error*)> call;
    std::string message;
  } cases[] = {
      {"update_waiting without app_root",
       [&](brisvane_error* e) { return brisvane_update_waiting(nullptr, &waiting, e); }, "app_root is NULL"},
      {"update_waiting without waiting",
       [&](brisvane_error* e) { return brisvane_update_waiting(root.c_str(), nullptr, e); }, "waiting is NULL"},
      {"update_waiting with a broken app_root",
       [&](brisvane_error* e) { return brisvane_update_waiting("app\xc3", &waiting, e); },
       "app_root is not valid UTF-8"},
      {"start_agent without app_root",
       [&](brisvane_error* e) { return brisvane_start_agent(nullptr, nullptr, nullptr, e); }, "app_root is NULL"},
      {"start_agent with a broken launcher name",
       [&](brisvane_error* e) { return brisvane_start_agent(root.c_str(), "\xed\xa0\x80.exe", nullptr, e); },
       "launcher_file_name is not valid UTF-8"},
      {"confirmation_pending without pending",
       [&](brisvane_error* e) { return brisvane_confirmation_pending(nullptr, e); }, "pending is NULL"},
      {"report_healthy with a broken version",
       [&](brisvane_error* e) { return brisvane_report_healthy("2.0\xff", e); }, "version is not valid UTF-8"},
      {"report_failed with a broken message",
       [&](brisvane_error* e) { return brisvane_report_failed("\xc0\xaf", e); }, "message is not valid UTF-8"},
      {"read_last_result without result",
       [&](brisvane_error* e) { return brisvane_read_last_result(nullptr, e); }, "result is NULL"},
      {"read_installed_build without build",
       [&](brisvane_error* e) { return brisvane_read_installed_build(nullptr, e); }, "build is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brisvane_error error = fresh_error();
    EXPECT_EQ(c.call(&error), BRISVANE_INVALID_ARGUMENT);
    EXPECT_EQ(error.code, BRISVANE_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(error.message), c.message);
    // Without an error struct the return value is all the caller gets, so it must be the same code
    // as before.
    EXPECT_EQ(c.call(nullptr), BRISVANE_INVALID_ARGUMENT);
  }
  // Nothing reached the health file, and no agent was started.
  EXPECT_FALSE(path_exists(app.temp() / "health.json"));
  EXPECT_FALSE(path_exists(app.child_report()));
}

// The stand-in agent (the test child program) records its arguments and working folder.
class AppKitStartAgentTest : public ::testing::Test {
 protected:
  // The copy takes the file name that the fixture's marker gives for the agent, so
  // brisvane_start_agent finds and runs it unaware of the swap. If the copy fails, the fatal
  // failure in SetUp keeps gtest from running the test body.
  void SetUp() override {
    ASSERT_TRUE(copy_file_to(testing::test_child_program(), app_.root() / "brisvane-updater.exe"));
  }
  // The whole report is compared as one string, which fixes the order of the arguments and allows
  // no extra ones. The process to wait for is the caller, here the test program, and the launcher
  // is passed as a bare file name, not as a path.
  std::string expected_report(const std::string& launcher) const {
    const std::string root = text(app_.root());
    return "arg=--app-dir\narg=" + root + "\narg=--wait-pid\narg=" + std::to_string(current_pid()) +
           "\narg=--launcher-exe\narg=" + launcher + "\ncwd=" + root + "\n";
  }
  // gtest builds a new fixture object for each TEST_F, but the rows of one table share this app
  // root. Files left by one row are still there for the next unless the loop removes them.
  AppFixture app_;
};

TEST_F(AppKitStartAgentTest, StartsTheMarkersAgentDetachedInTheAppRoot) {
  // A NULL launcher falls back to the file name of the calling program. The name in another script
  // shows that arguments reach the new process without loss outside ASCII.
  const struct {
    const char* name;
    const char* launcher;
    std::string expected_launcher;
  } cases[] = {
      {"named launcher", "Brisvane Windows.exe", "Brisvane Windows.exe"},
      {"this program's own name", nullptr, text(current_executable().filename())},
      {"a name in another script", "布里斯班.exe", "布里斯班.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_file(app_.child_report());
    // Zero is what the failing starts below leave behind, so a non-zero value afterwards shows
    // that the call stored the process id.
    std::uint32_t pid = 0;
    brisvane_error error = fresh_error();
    // An ASSERT, because without a started process the waits below would have nothing to wait for.
    ASSERT_EQ(brisvane_start_agent(text(app_.root()).c_str(), c.launcher, &pid, &error), BRISVANE_OK)
        << error.message;
    EXPECT_NE(pid, 0u);
    EXPECT_NE(pid, current_pid());
    ASSERT_TRUE(testing::wait_for_file(app_.child_report()));
    // The old report was deleted before the start, so the file found is this row's. Waiting for
    // the process to end as well makes sure that the report is complete when it is read and that
    // the next row starts with no agent running.
    EXPECT_TRUE(testing::wait_until_gone(pid));
    EXPECT_EQ(read_text(app_.child_report()), expected_report(c.expected_launcher));
  }
}

TEST_F(AppKitStartAgentTest, ARelativeAppRootIsMadeAbsolute) {
  std::error_code ignored;
  // The overload with an error code does not throw. It returns an empty path on failure or when no
  // relative path exists, as between two drives on Windows, and the next line then skips the test.
  const std::filesystem::path relative = std::filesystem::relative(app_.root(), std::filesystem::current_path(), ignored);
  if (relative.empty() || relative.is_absolute()) GTEST_SKIP() << "the app root has no relative path from here";
  brisvane_error error = fresh_error();
  ASSERT_EQ(brisvane_start_agent(text(relative).c_str(), "Brisvane Windows.exe", nullptr, &error), BRISVANE_OK)
      << error.message;
  ASSERT_TRUE(testing::wait_for_file(app_.child_report()));
  const std::string report = read_text(app_.child_report());
  const std::string start = "arg=--app-dir\narg=";
  ASSERT_EQ(report.rfind(start, 0), 0u) << report;
  // Cuts out the value between the fixed start and the next line break. The start is 18 bytes
  // long, so for a folder `/t/app` the break is at 24 and 24 - 18 = 6 bytes are taken.
  const std::string given = report.substr(start.size(), report.find('\n', start.size()) - start.size());
  EXPECT_TRUE(path_from_text(given).is_absolute()) << given;
  // The absolute path handed to the agent may still contain `..` or links, so both sides are
  // resolved before they are compared. A plain text comparison could fail for the same folder.
  auto same = canonical_path(path_from_text(given));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *canonical_path(app_.root()));
}

TEST_F(AppKitStartAgentTest, FailsWithoutARunnableAgent) {
  // The two failures arise at different stages. A missing agent file is found while the marker is
  // checked and counts as malformed; a file that exists but is no program is found out when the
  // system tries to start it, so the system's reason follows the message.
  const struct {
    const char* name;
    std::optional<std::string> agent;  // the agent file's content; nothing: no file
    brisvane_result code;
    std::string message_start;
  } cases[] = {
      {"no agent file", std::nullopt, BRISVANE_MALFORMED, "app marker points to a missing app entry or update agent"},
      {"not a program", "plain text", BRISVANE_SYSTEM_ERROR,
       "cannot start the update agent " + text(app_.root() / "brisvane-updater.exe") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path agent = app_.root() / "brisvane-updater.exe";
    // The first row deletes the agent copied by SetUp and leaves no file, so in the second row
    // there is nothing to delete. Either way the path must be free before the row's content is
    // written.
    ASSERT_TRUE(delete_file(agent) || !path_exists(agent));
    if (c.agent) write_text(agent, *c.agent);
    // Any non-zero value would do. It shows that a failed start sets the process id to 0, so a
    // caller cannot mistake an old number for a running agent.
    std::uint32_t pid = 7;
    brisvane_error error = fresh_error();
    EXPECT_EQ(brisvane_start_agent(text(app_.root()).c_str(), nullptr, &pid, &error), c.code);
    EXPECT_EQ(std::string(error.message).rfind(c.message_start, 0), 0u) << error.message;
    EXPECT_EQ(pid, 0u);
  }
}

TEST(AppKitConfirmationTest, PendingOnlyWithAHealthFile) {
  // An empty variable counts as not set. The path in the last row is never created by the test, so
  // the answer depends on the variable and not on the file being there.
  const struct {
    const char* name;
    std::optional<std::string> health_file;
    int pending;
  } cases[] = {
      {"not set", std::nullopt, 0},
      {"empty", "", 0},
      {"set", "/some/where/1-2.health.json", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv health("BRISVANE_UPDATE_HEALTH_FILE", c.health_file);
    // Neither of the two valid answers, so a call that stores nothing fails in every row.
    int pending = -1;
    brisvane_error error = fresh_error();
    EXPECT_EQ(brisvane_confirmation_pending(&pending, &error), BRISVANE_OK);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(brisvane_confirmation_pending(&pending, nullptr), BRISVANE_OK);
  }
}

TEST(AppKitConfirmationTest, ReportsWriteTheRecordTheAgentReads) {
  testing::TempDir temp;
  const std::filesystem::path health_file = temp / "1-2.health.json";
  const std::uint32_t pid = current_pid();
  // A healthy report takes its version from the argument, then from BRISVANE_UPDATE_VERSION, and
  // is written with a null version if both are absent. A failed report has no version argument and
  // uses the variable. A NULL message stays null in the record and does not turn into an empty
  // string.
  const struct {
    const char* name;
    std::optional<std::string> expected_version;  // BRISVANE_UPDATE_VERSION
    std::function<brisvane_result(brisvane_error*)> report;
    HealthRecord expected;
  } cases[] = {
      {"healthy with the expected version", "2.0.0",
       [](brisvane_error* e) { return brisvane_report_healthy(nullptr, e); }, {"healthy", pid, "2.0.0", std::nullopt}},
      {"healthy with its own version", "2.0.0", [](brisvane_error* e) { return brisvane_report_healthy("1.9.9", e); },
       {"healthy", pid, "1.9.9", std::nullopt}},
      {"healthy, no version known", std::nullopt,
       [](brisvane_error* e) { return brisvane_report_healthy(nullptr, e); },
       {"healthy", pid, std::nullopt, std::nullopt}},
      {"failed with a message", "2.0.0",
       [](brisvane_error* e) { return brisvane_report_failed("数据库被锁定 \"db\"\n", e); },
       {"failed", pid, "2.0.0", "数据库被锁定 \"db\"\n"}},
      {"failed without a message", "2.0.0", [](brisvane_error* e) { return brisvane_report_failed(nullptr, e); },
       {"failed", pid, "2.0.0", std::nullopt}},
  };
  ScopedEnv health("BRISVANE_UPDATE_HEALTH_FILE", text(health_file));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv version("BRISVANE_UPDATE_VERSION", c.expected_version);
    // The file already exists with other content, so each report has to replace an existing file,
    // not just create a new one.
    write_text(health_file, "an older record");
    brisvane_error error = fresh_error();
    ASSERT_EQ(c.report(&error), BRISVANE_OK) << error.message;
    EXPECT_STREQ(error.message, "");
    // Checked in two ways: the bytes must equal what the shared formatter produces, and the
    // agent's own reader must get the same record back from them.
    EXPECT_EQ(read_text(health_file), format_health_record(c.expected));
    auto read = read_health_record(health_file);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.expected);
    // Moved into place whole: no temporary file stays beside it.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"1-2.health.json"});
  }
  // The exact bytes of a confirmation, as the agent's reader and the application's
  // developers see them.
  ScopedEnv version("BRISVANE_UPDATE_VERSION", "2.0.0");
  // Passes no error struct, to show that a successful report works without one too.
  ASSERT_EQ(brisvane_report_healthy(nullptr, nullptr), BRISVANE_OK);
  // Indented by two spaces, with the process id as a number. The `message` key is kept with null
  // when there is no message, and the file ends at the closing brace without a line break.
  EXPECT_EQ(read_text(health_file), "{\n  \"status\": \"healthy\",\n  \"pid\": " + std::to_string(pid) +
                                        ",\n  \"version\": \"2.0.0\",\n  \"message\": null\n}");
}

// An application may confirm from one thread while another refuses, or report twice at once.
TEST(AppKitConfirmationTest, ReportsFromSeveralThreadsAtOnceEachSucceed) {
  testing::TempDir temp;
  const std::filesystem::path health_file = temp / "1-2.health.json";
  ScopedEnv health("BRISVANE_UPDATE_HEALTH_FILE", text(health_file));
  ScopedEnv version("BRISVANE_UPDATE_VERSION", "2.0.0");
  constexpr int THREADS = 4;
  // Four threads with 200 reports each make 800 replacements of the same file, which gives writes
  // plenty of chances to overlap.
  constexpr int REPORTS = 200;
  // Each thread writes only to its own element, so no lock is needed. The main thread reads the
  // elements after the joins.
  struct Failures {
    int count = 0;
    std::string first;
  } failures[THREADS];
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs. `failures` can be
    // taken by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < REPORTS; ++i) {
        brisvane_error error = fresh_error();
        // Alternates within a thread and between neighbours: for i = 0, threads 0 and 2 report
        // healthy while 1 and 3 report failed, and for i = 1 it is the other way round. Different
        // records therefore compete for the file.
        const bool healthy = (t + i) % 2 == 0;
        // The `&&` evaluates its right side only after a failed report, so `count` rises once per
        // failure. The old value is 0 just for the first one, whose message is kept.
        if ((healthy ? brisvane_report_healthy(nullptr, &error) : brisvane_report_failed("broken", &error)) !=
                BRISVANE_OK &&
            failures[t].count++ == 0) {
          failures[t].first = error.message;
        }
      }
    });
  }
  // Must come before the counts and the health file are looked at; until then the threads may
  // still be writing to both.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(failures[t].count, 0) << "thread " << t << ", first: " << failures[t].first;
  }
  // One whole record, the last one renamed, and no temporary file of any write left.
  auto read = read_health_record(health_file);
  ASSERT_TRUE(read) << read.error().message;
  const HealthRecord healthy{"healthy", current_pid(), "2.0.0", std::nullopt};
  const HealthRecord failed{"failed", current_pid(), "2.0.0", "broken"};
  // Which report comes last depends on scheduling, so either record is right. A mixture of the two
  // would not parse or would equal neither.
  EXPECT_TRUE(*read == healthy || *read == failed) << read_text(health_file);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"1-2.health.json"});
}

TEST(AppKitConfirmationTest, ReportsFailOutsideAnUpdateOrWhenTheFileCannotBeWritten) {
  testing::TempDir temp;
  // The parent folder is not created, which makes the write fail on every platform without
  // changing permissions.
  const std::filesystem::path unwritable = temp / "no-such-folder" / "1-2.health.json";
  const struct {
    const char* name;
    std::optional<std::string> health_file;
    brisvane_result code;
    std::string message_start;
  } cases[] = {
      {"not started by the agent", std::nullopt, BRISVANE_NOT_UNDER_UPDATE,
       "this process was not started by the update agent as a new version (BRISVANE_UPDATE_HEALTH_FILE is not set)"},
      {"an empty health variable", "", BRISVANE_NOT_UNDER_UPDATE,
       "this process was not started by the update agent as a new version (BRISVANE_UPDATE_HEALTH_FILE is not set)"},
      {"a health file in a missing folder", text(unwritable), BRISVANE_SYSTEM_ERROR,
       "cannot write the health file " + text(unwritable) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv health("BRISVANE_UPDATE_HEALTH_FILE", c.health_file);
    // Both kinds of report must fail alike, with the same code and the same message.
    for (const bool healthy : {true, false}) {
      brisvane_error error = fresh_error();
      EXPECT_EQ(healthy ? brisvane_report_healthy("2.0.0", &error) : brisvane_report_failed("broken", &error), c.code);
      EXPECT_EQ(error.code, c.code);
      if (c.code == BRISVANE_NOT_UNDER_UPDATE) {
        // This text is complete, so it is compared as a whole. The write failure below ends with a
        // reason from the system that differs between platforms, so only its start and the
        // presence of something after it are checked.
        EXPECT_EQ(std::string(error.message), c.message_start);
      } else {
        EXPECT_EQ(std::string(error.message).rfind(c.message_start, 0), 0u) << error.message;
        EXPECT_GT(std::strlen(error.message), c.message_start.size()) << "the system's reason follows";
      }
    }
  }
  // Also shows that the failed report did not create the missing folder on its way.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
}

// Both records as the C caller sees them, one table of contents per record.
class AppKitRecordsTest : public ::testing::Test {
 protected:
  std::filesystem::path result_path() const { return app_.state().result_path(); }
  // The same place write_installed_build uses: the round-trip test below writes with that function
  // and reads the record back from here.
  std::filesystem::path build_path() const { return state_dir() / std::string(INSTALLED_BUILD_FILE_NAME); }

  AppFixture app_;
};

// One way a record can be wrong, with the outcome the C call must give. An empty `message_end`
// means that the text after the path is not compared, for instance because it comes from the
// system.
struct BrokenRecord {
  const char* name;
  // Called with the record's path after anything there was removed and the parent folder was
  // created. It may leave the path empty, write a file, or create a folder.
  std::function<void(const std::filesystem::path&)> write;
  brisvane_result code;
  std::string message_end;  // after "cannot read {path}: "
};

// The failures both kinds of record share. `valid` must be a well-formed record of the kind under
// test, so that appended text or spaces are the sole fault; spaces after JSON are allowed, so the
// row with 1048576 of them can fail on size alone. The callbacks copy `valid`, because they run
// after this function has returned.
std::vector<BrokenRecord> broken_records(const std::string& valid) {
  return {
      {"missing", [](const std::filesystem::path&) {}, BRISVANE_NOT_FOUND, ""},
      {"broken JSON", [](const std::filesystem::path& p) { write_text(p, "{\"status\": "); }, BRISVANE_MALFORMED,
       "EOF while parsing a value at line 1 column 11"},
      {"not an object", [](const std::filesystem::path& p) { write_text(p, "\"success\""); }, BRISVANE_MALFORMED,
       ""},
      {"trailing text", [valid](const std::filesystem::path& p) { write_text(p, valid + "\nx"); },
       BRISVANE_MALFORMED, ""},
      {"not UTF-8", [](const std::filesystem::path& p) { write_text(p, "{\"status\": \"\xe4\xb8\"}"); },
       BRISVANE_MALFORMED, "stream did not contain valid UTF-8"},
      {"too large",
       [valid](const std::filesystem::path& p) { write_text(p, valid + std::string(1024 * 1024, ' ')); },
       BRISVANE_MALFORMED, "the file is larger than 1048576 bytes"},
      {"a folder", [](const std::filesystem::path& p) { ASSERT_TRUE(create_folders(p)); }, BRISVANE_SYSTEM_ERROR,
       ""},
  };
}

TEST_F(AppKitRecordsTest, LastResultRoundTripsTheAgentsRecords) {
  const struct {
    const char* name;
    std::string stage;
    std::optional<std::string> version;
    std::optional<std::filesystem::path> package;
  } cases[] = {
      {"before a package was chosen", std::string(UpdateStage::FAILED), std::nullopt, std::nullopt},
      {"a finished update", std::string(UpdateStage::SUCCESS), "2.0.0", app_.inbox() / "Brisvane-2.0.0.zip"},
      {"a stage in between", std::string(UpdateStage::APPLYING), "2.1.0-beta.1", app_.inbox() / "更新.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateResult written;
    // The time of writing is not known in advance, so the observer catches the record as the
    // agent's code wrote it, and its time and package text serve as expected values.
    set_update_result_observer([&written](const UpdateResult& r) { written = r; });
    write_update_result("1700000000000-42", c.stage, "更新成功 \"2.0.0\"", c.version, c.package);
    // The observer refers to `written`, a local of this loop pass, so it has to be removed before
    // that variable goes out of scope.
    set_update_result_observer(nullptr);

    brisvane_last_result result;
    brisvane_error error = fresh_error();
    // Stops the test on failure, since the checks below treat the strings in `result` as filled
    // in.
    ASSERT_EQ(brisvane_read_last_result(&result, &error), BRISVANE_OK) << error.message;
    EXPECT_STREQ(result.transaction_id, "1700000000000-42");
    EXPECT_EQ(std::string(result.status), c.stage);
    EXPECT_STREQ(result.message, "更新成功 \"2.0.0\"");
    // A NULL string stands for an absent value. Turning it into nullopt keeps it apart from an
    // empty string and avoids building a std::string from NULL.
    EXPECT_EQ(result.version ? std::optional<std::string>(result.version) : std::nullopt, c.version);
    EXPECT_EQ(result.package_path ? std::optional<std::string>(result.package_path) : std::nullopt,
              written.package_path);
    EXPECT_EQ(result.progress, stage_progress(c.stage));
    EXPECT_EQ(result.updated_at, written.updated_at);
    // The strings belong to the caller until this call, which releases them and sets the pointers
    // to NULL. That is what makes the second free below harmless.
    brisvane_last_result_free(&result);
    EXPECT_EQ(result.transaction_id, nullptr);
    EXPECT_EQ(result.package_path, nullptr);
    brisvane_last_result_free(&result);  // a second free is harmless
  }
  brisvane_last_result_free(nullptr);
}

TEST_F(AppKitRecordsTest, LastResultRefusesWhatTheAgentDoesNotWrite) {
  const std::string valid = format_update_result({"1-2", "success", "ok", "2.0.0", "p.zip", 100, 1700000000});
  std::vector<BrokenRecord> cases = broken_records(valid);
  // The parser counts lines as well: the raw string breaks once, and the closing quote of `"100"`
  // is byte 39 of the second line. A number written as text is refused, not converted.
  cases.push_back({"progress as text", [](const std::filesystem::path& p) {
                     write_text(p, R"({"transactionId": "1-2", "status": "success", "message": "", "version": null,
 "packagePath": null, "progress": "100", "updatedAt": 5})");
                   },
                   BRISVANE_MALFORMED, "invalid type: string \"100\", expected u32 at line 2 column 39"});
  cases.push_back({"a negative time", [](const std::filesystem::path& p) {
                     write_text(p, R"({"transactionId": "1-2", "status": "failed", "message": "", "version": null,
 "packagePath": null, "progress": 0, "updatedAt": -5})");
                   },
                   BRISVANE_MALFORMED, "invalid value: integer `-5`, expected u64 at line 2 column 52"});
  // The key is required although its value may be null, as the two rows above show. The parser can
  // tell that it is missing only when the object ends, so the column is that of the closing brace,
  // 31.
  cases.push_back({"no packagePath key", [](const std::filesystem::path& p) {
                     write_text(p, R"({"transactionId": "1-2", "status": "failed", "message": "", "version": null,
 "progress": 0, "updatedAt": 5})");
                   },
                   BRISVANE_MALFORMED, "missing field `packagePath` at line 2 column 31"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(result_path());
    // The path itself was cleared first, because an earlier row may have left a file or a folder
    // there. The parent may not exist yet, as nothing in this test has written a record through
    // the agent's code.
    ASSERT_TRUE(create_folders(result_path().parent_path()));
    c.write(result_path());
    brisvane_last_result result;
    // Makes every field non-zero, so the zeros and NULLs checked at the end of the row must come
    // from the failed call. A caller can thus look at the struct after a failure without meeting
    // wild pointers.
    std::memset(&result, 0x5a, sizeof result);
    brisvane_error error = fresh_error();
    EXPECT_EQ(brisvane_read_last_result(&result, &error), c.code);
    EXPECT_EQ(error.code, c.code);
    const std::string message = error.message;
    const std::string start = "cannot read " + text(result_path()) + ": ";
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    if (!c.message_end.empty()) {
      // `substr` throws if it starts beyond the end. The prefix check above does not stop the
      // test, so a message shorter than expected is limited here and shows up as an ordinary
      // mismatch.
      EXPECT_EQ(message.substr(std::min(start.size(), message.size())), c.message_end);
    }
    EXPECT_EQ(result.transaction_id, nullptr);
    EXPECT_EQ(result.status, nullptr);
    EXPECT_EQ(result.message, nullptr);
    EXPECT_EQ(result.version, nullptr);
    EXPECT_EQ(result.package_path, nullptr);
    EXPECT_EQ(result.progress, 0u);
    EXPECT_EQ(result.updated_at, 0u);
  }
}

TEST_F(AppKitRecordsTest, InstalledBuildRoundTripsTheAgentsRecords) {
  // The first build id is the largest 64-bit unsigned value, 2^64 - 1, which a detour through a
  // signed or floating point type would damage. The last row has a real build id of 0, which must
  // stay distinct from having none.
  const struct {
    const char* name;
    std::optional<std::uint64_t> build_id;
    std::optional<std::string> created_at;
  } cases[] = {
      {"build and date", 18446744073709551615u, "2026-12-01T08:00:00Z"},
      {"neither", std::nullopt, std::nullopt},
      {"build zero", 0u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest manifest = testing::make_manifest("2.0.0", {});
    manifest.build_id = c.build_id;
    manifest.created_at = c.created_at;
    write_installed_build(manifest);
    // Reads the written record with the agent's own parser to learn the time it holds, which the
    // test cannot know beforehand.
    auto written = parse_installed_build(read_text(build_path()));
    ASSERT_TRUE(written) << written.error().message;

    brisvane_installed_build build;
    brisvane_error error = fresh_error();
    ASSERT_EQ(brisvane_read_installed_build(&build, &error), BRISVANE_OK) << error.message;
    EXPECT_STREQ(build.version, "2.0.0");
    // `build_id` is 0 both for a missing id and for id 0, so the flag is the only way for a C
    // caller to tell them apart.
    EXPECT_EQ(build.has_build_id, c.build_id ? 1 : 0);
    EXPECT_EQ(build.build_id, c.build_id.value_or(0));
    EXPECT_EQ(build.created_at ? std::optional<std::string>(build.created_at) : std::nullopt, c.created_at);
    EXPECT_EQ(build.updated_at_millis, written->updated_at_millis);
    // The time is in milliseconds but falls on a whole second, so the last three digits are zero,
    // as in 1700000000000.
    EXPECT_EQ(build.updated_at_millis % 1000, 0u);
    brisvane_installed_build_free(&build);
    EXPECT_EQ(build.version, nullptr);
    EXPECT_EQ(build.created_at, nullptr);
  }
  brisvane_installed_build_free(nullptr);
}

TEST_F(AppKitRecordsTest, InstalledBuildRefusesWhatTheAgentDoesNotWrite) {
  const std::string valid = format_installed_build(testing::make_manifest("2.0.0", {}), 1700000000000);
  std::vector<BrokenRecord> cases = broken_records(valid);
  // The columns again mark the end of the offending value: `{"buildId": "7"` is 15 bytes long, and
  // the 1.5 in the next row ends at byte 53.
  cases.push_back({"buildId as text", [](const std::filesystem::path& p) {
                     write_text(p, R"({"buildId": "7", "createdAt": null, "updatedAt": 1, "version": "2.0.0"})");
                   },
                   BRISVANE_MALFORMED, "invalid type: string \"7\", expected u64 at line 1 column 15"});
  cases.push_back({"a fractional time", [](const std::filesystem::path& p) {
                     write_text(p, R"({"buildId": null, "createdAt": null, "updatedAt": 1.5, "version": "2.0.0"})");
                   },
                   BRISVANE_MALFORMED, "invalid type: floating point `1.5`, expected u64 at line 1 column 53"});
  cases.push_back({"no version", [](const std::filesystem::path& p) {
                     write_text(p, R"({"buildId": null, "createdAt": null, "updatedAt": 1})");
                   },
                   BRISVANE_MALFORMED, "missing field `version` at line 1 column 52"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_path(build_path());
    // As with the last result, the path was emptied first and the parent is created here, so the
    // row's callback can write at once.
    ASSERT_TRUE(create_folders(build_path().parent_path()));
    c.write(build_path());
    brisvane_installed_build build;
    // The same non-zero filling as for the last result: it shows that a failed read resets the
    // flag and the numbers as well as the pointers.
    std::memset(&build, 0x5a, sizeof build);
    brisvane_error error = fresh_error();
    EXPECT_EQ(brisvane_read_installed_build(&build, &error), c.code);
    const std::string message = error.message;
    const std::string start = "cannot read " + text(build_path()) + ": ";
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    if (!c.message_end.empty()) {
      EXPECT_EQ(message.substr(std::min(start.size(), message.size())), c.message_end);
    }
    EXPECT_EQ(build.version, nullptr);
    EXPECT_EQ(build.created_at, nullptr);
    EXPECT_EQ(build.has_build_id, 0);
    EXPECT_EQ(build.build_id, 0u);
    EXPECT_EQ(build.updated_at_millis, 0u);
  }
}

// A message longer than the error's buffer is cut before the character that does not fit,
// never inside it.
TEST(AppKitErrorMessageTest, CutsAtACharacterBoundary) {
  // The buffer holds 1023 bytes of text and a terminating zero, so this prefix leaves room for
  // exactly two more. A two-byte character fits (1021 + 2 = 1023), a three-byte one does not and
  // is dropped whole. Of three stray continuation bytes, which count singly, two are kept.
  const std::string a1021(1021, 'a');
  const struct {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"short", "cannot read x", "cannot read x"},
      {"exactly fits", std::string(1023, 'a'), std::string(1023, 'a')},
      {"one byte over", std::string(1024, 'a'), std::string(1023, 'a')},
      {"two-byte character across the end", a1021 + "a\xc3\xa9", a1021 + "a"},
      {"two-byte character just fits", a1021 + "\xc3\xa9" + "b", a1021 + "\xc3\xa9"},
      {"three-byte character across the end", a1021 + "\xe7\x95\x8c", a1021},
      {"four-byte character across the end", a1021 + "a\xf0\x9f\x98\x80", a1021 + "a"},
      {"four-byte character cut at its second byte", a1021 + "aa\xf0\x9f\x98\x80", a1021 + "aa"},
      {"stray continuation bytes count one each", a1021 + "\x80\x80\x80", a1021 + "\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size passed includes the terminating zero: 1024 letters come back as 1023.
    EXPECT_EQ(fit_message(c.message, BRISVANE_MESSAGE_SIZE), c.expected);
  }
}

TEST(AppKitErrorMessageTest, ALongMessageReachesTheCallerCutAndValid) {
  testing::TempDir temp;
  // Five names of 80 characters (240 bytes each): short enough for every file system, and
  // 1200 bytes together, never created.
  std::string name;
  // This character takes three bytes in UTF-8, which gives 80 * 3 = 240 bytes for each name and
  // lets the cut fall inside a character.
  for (int i = 0; i < 80; ++i) name += "界";
  const std::string root = text(temp / name / name / name / name / name);
  brisvane_waiting waiting;
  brisvane_error error = fresh_error();
  // Asks for a failure without fixing the code, as systems may answer such a long path with
  // different errors.
  EXPECT_NE(brisvane_update_waiting(root.c_str(), &waiting, &error), BRISVANE_OK);
  const std::string message = error.message;
  EXPECT_LE(message.size(), BRISVANE_MESSAGE_SIZE - 1);
  // The longest possible text is 1023 bytes. Dropping a three-byte character that does not fit
  // wastes at most two of them, so the message has at least 1021 bytes.
  EXPECT_GE(message.size(), BRISVANE_MESSAGE_SIZE - 3);
  EXPECT_TRUE(is_valid_utf8(message));
  // What arrives must be an unchanged beginning of the full message, so the cut may remove text at
  // the end but not alter or mark it.
  EXPECT_EQ(("cannot read " + root).substr(0, message.size()), message);
}

}  // namespace
}  // namespace brisvane
