// The outcome record: exact bytes, stage progress, and writing it into the state folder.
#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/update_result.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::ScopedStateRoot;
using testing::TempDir;

// Pins the text of the update's outcome records and what ends up on disk when they are written.
// The direct tests compare stage numbers and formatted text against literals. The writing tests
// point a ScopedStateRoot at a fresh temporary folder, call write_update_result, and then read the
// files back through result_path(). The detail record has no accessor here, so its path is built
// as a sibling of the main record.
TEST(UpdateResultTest, StageProgress) {
  // Words outside the table give 0, and matching is case-sensitive: "success" is 100 but "Success"
  // is 0. The end states "failed" and "rolled-back" also give 0, so a progress of 0 alone does not
  // tell a failure from an unknown word.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"preparing", 10}, {"backing-up", 30}, {"applying", 62},   {"starting", 88},
      {"success", 100},  {"handing-off", 0}, {"failed", 0},      {"rolled-back", 0},
      {"Success", 0},    {"", 0},            {"unknown-word", 0},
  };
  for (const auto& [stage, progress] : cases) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(stage_progress(stage), progress);
  }
}

// The record is compared as one whole string, so key order, indentation, the space after each
// colon and the missing final newline are all part of the format.
TEST(UpdateResultTest, ExactBytesWithEscapingAndNulls) {
  UpdateResult result;
  result.transaction_id = "1700000000123-4120";
  result.status = "failed";
  // Chinese text must pass through unescaped, while the quote, backslash, newline, tab and control
  // byte each need an escape. The \x01 stands last because a C++ hex escape swallows every hex
  // digit that follows it.
  result.message = "更新包检查失败: \"bad\"\\ path\nline\ttab\x01";
  result.progress = 0;
  result.updated_at = 1700000001;
  // version and package_path have not been assigned yet. Their keys must still appear, with null
  // as the value, instead of being left out.
  EXPECT_EQ(format_update_result(result),
            "{\n"
            "  \"transactionId\": \"1700000000123-4120\",\n"
            "  \"status\": \"failed\",\n"
            "  \"message\": \"更新包检查失败: \\\"bad\\\"\\\\ path\\nline\\ttab\\u0001\",\n"
            "  \"version\": null,\n"
            "  \"packagePath\": null,\n"
            "  \"progress\": 0,\n"
            "  \"updatedAt\": 1700000001\n"
            "}");
  // The same object is reused, so the transaction id, message and time must come out exactly as
  // before while the two nulls turn into quoted strings.
  result.version = "1.2.0";
  // Each backslash of the path is doubled in the record: the single one after "C:" here becomes
  // two in the file, which the expected literal spells as four.
  result.package_path = "C:\\App\\updata\\pkg.zip";
  result.status = "preparing";
  result.progress = 10;
  EXPECT_EQ(format_update_result(result),
            "{\n"
            "  \"transactionId\": \"1700000000123-4120\",\n"
            "  \"status\": \"preparing\",\n"
            "  \"message\": \"更新包检查失败: \\\"bad\\\"\\\\ path\\nline\\ttab\\u0001\",\n"
            "  \"version\": \"1.2.0\",\n"
            "  \"packagePath\": \"C:\\\\App\\\\updata\\\\pkg.zip\",\n"
            "  \"progress\": 10,\n"
            "  \"updatedAt\": 1700000001\n"
            "}");
}

TEST(UpdateResultTest, WriteCreatesStateFolderAndReplacesFile) {
  TempDir temp;
  // The root lies two levels below the temporary folder, so creating just one folder would not be
  // enough.
  ScopedStateRoot state(temp / "missing" / "root");
  // No progress is passed in. The 10 expected below follows from the stage word "preparing", as in
  // the stage table.
  write_update_result("5-6", "preparing", "正在检查更新包", "1.0", path_from_text("p.zip"));
  std::string first = testing::read_text(state.result_path());
  // The search text runs on to the comma and newline, so the whole value has to match. Without
  // them, a search for 10 would also accept 100.
  EXPECT_NE(first.find("\"status\": \"preparing\",\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\"progress\": 10,\n"), std::string::npos);
  EXPECT_NE(first.find("\"packagePath\": \"p.zip\",\n"), std::string::npos);

  write_update_result("5-6", "failed", "boom", std::nullopt, std::nullopt);
  std::string second = testing::read_text(state.result_path());
  EXPECT_TRUE(second.starts_with("{\n  \"transactionId\": \"5-6\",\n  \"status\": \"failed\",\n"))
      << second;
  EXPECT_TRUE(second.ends_with("\n}"));
  // No temporary file stays behind after a successful write.
  auto entries = list_directory(state.result_path().parent_path());
  // This has to be an ASSERT, because the loop below dereferences the listing.
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries) {
    // The prefix ends in "tmp-", so the finished last-result.json in the same folder does not trip
    // the check.
    EXPECT_FALSE(path_to_text(entry.name).starts_with("last-result.json.tmp-"));
  }
}

TEST(UpdateResultTest, WriteFailureIsLoggedNotReported) {
  TempDir temp;
  ScopedStateRoot state(temp.path());
  // A folder where the record should be makes the final rename fail.
  ASSERT_TRUE(create_folders(state.result_path() / "blocker"));
  // The call hands back nothing to check, and it must return normally even though the record
  // cannot be put in place. The log is where the failure shows.
  write_update_result("5-6", "failed", "boom", std::nullopt, std::nullopt);
  std::string messages = state.log_messages();
  std::string prefix = "[result] failed to write " + path_to_text(state.result_path()) + ": ";
  // The log has to begin with this line, so anything logged earlier during the write would fail
  // the test too.
  EXPECT_TRUE(messages.starts_with(prefix)) << messages;
  // Just the opening of the system error is checked, since its number and wording differ between
  // platforms.
  EXPECT_NE(messages.find("(os error "), std::string::npos) << messages;
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

// The detail record beside last-result.json: its exact bytes, and both files of one write
// naming the same transaction, stage and time.
TEST(UpdateResultTest, TheDetailRecordBelongsToItsWrite) {
  // The fields are given by position: transaction, status, time, reason, detail. The reason is
  // already text at this level, whereas write_update_result below takes an OutcomeReason value.
  EXPECT_EQ(format_update_outcome({"1700000000123-4120", "rolled-back", 1700000001, "rolled-back-new-version-failed",
                                   "cannot open \"data\\app.dat\""}),
            "{\n"
            "  \"transactionId\": \"1700000000123-4120\",\n"
            "  \"status\": \"rolled-back\",\n"
            "  \"updatedAt\": 1700000001,\n"
            "  \"reason\": \"rolled-back-new-version-failed\",\n"
            "  \"detail\": \"cannot open \\\"data\\\\app.dat\\\"\"\n"
            "}");

  TempDir temp;
  ScopedStateRoot state(temp / "state");
  write_update_result("1-2", "failed", "更新包检查失败: no signature", "2.0.0", std::nullopt,
                      UpdateOutcome{OutcomeReason::SIGNATURE_REFUSED, "no signature"});
  auto result = parse_update_result(testing::read_text(state.result_path()));
  auto detail = parse_update_outcome(testing::read_text(state.result_path().parent_path() / "last-result-detail.json"));
  // Both parses are asserted before either result is dereferenced. The error text is read only
  // when an assertion has failed.
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_TRUE(outcome_matches(*detail, *result));
  // The enum value SIGNATURE_REFUSED is stored as the lower-case, hyphenated word
  // "signature-refused".
  EXPECT_EQ(detail->reason, "signature-refused");
  EXPECT_EQ(detail->detail, "no signature");

  // A detail that cannot be written leaves no earlier one of the same transaction and stage
  // (perhaps of the same second, which would pair with the new record).
  const std::filesystem::path detail_path = state.result_path().parent_path() / "last-result-detail.json";
  {
    // The fault is tied to the detail file's path, so the main record's rename still goes through.
    // The count is high so that repeated attempts at the rename keep failing, and the block ends
    // the fault before the checks.
    ScopedFileFault held({.operation = FileOperation::Rename, .failures = 1000, .path = detail_path});
    write_update_result("1-2", "failed", "更新包检查失败: other", "2.0.0", std::nullopt,
                        UpdateOutcome{OutcomeReason::PACKAGE_REFUSED, "other"});
  }
  EXPECT_FALSE(path_exists(detail_path));
  // The word "other" occurs in the second message and not in the first, so finding it shows that
  // the main record was replaced even though its detail could not be written.
  EXPECT_NE(testing::read_text(state.result_path()).find("other"), std::string::npos);
}

}  // namespace
}  // namespace brisvane
