// Tests of brisvane-pack's command line, its progress bar, and the built program end to end.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <variant>

#include "base/digest.h"
#include "base/path_ops.h"
#include "pack/pack_cli.h"
#include "pack/progress_meter.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "support/app_fixture.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::write_text;

// Everything one in-process run leaves behind. The two streams are kept apart because the tests
// check which of them a message goes to, not just its text.
struct CliRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Calls the command line's entry point directly, without starting a process. Progress is switched
// off, so standard error holds messages alone and a successful run can be compared with an empty
// text.
CliRun run_cli(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = run_pack_cli(args, out, err, /*show_progress=*/false);
  return {code, out.str(), err.str()};
}

// Without a line feed, find gives npos and the whole text comes back, so a one-line output needs
// no special case.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Version 2.0.0 of AppFixture's app, ready to be packed.
void write_version_two(const std::filesystem::path& folder) {
  // The payload totals expected below are built from these contents: the marker's own size, then
  // 14 bytes for the launcher and 11 each for the agent and the entry. Change a text here and the
  // sums written as "+ 14 + 11 + 11" must change with it.
  write_text(folder / "app-product.json", AppFixture::marker_json("2.0.0"));
  write_text(folder / "Brisvane Windows.exe", "launcher 2.0.0");
  write_text(folder / "brisvane-updater.exe", "agent 2.0.0");
  write_text(folder / "app" / "entry.exe", "entry 2.0.0");
}

// Help is asked for in three ways, "help", "--help" and "-h", and each has to succeed and write to
// standard output alone. One case asks for it at the end of a build line that has no --output: the
// help request must win over the missing option, which would otherwise be a usage error.
TEST(PackCliTest, EveryCommandHasHelp) {
  const std::string build_usage =
      "Usage: brisvane-pack build FOLDER --output PACKAGE.zip [--base OLD | --previous OLD] [options]";
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--help"}, "Usage: brisvane-pack <command> [options]"},
      {{"help"}, "Usage: brisvane-pack <command> [options]"},
      {{"help", "build"}, build_usage},
      {{"build", "--help"}, build_usage},
      {{"build", "folder", "--method", "zstd", "-h"}, build_usage},
      {{"verify", "-h"}, "Usage: brisvane-pack verify PACKAGE.zip [--app-dir DIR] [--public-key FILE]"},
      {{"help", "verify"}, "Usage: brisvane-pack verify PACKAGE.zip [--app-dir DIR] [--public-key FILE]"},
      {{"keygen", "--help"}, "Usage: brisvane-pack keygen --public-key FILE --secret-key FILE [options]"},
      {{"help", "keygen"}, "Usage: brisvane-pack keygen --public-key FILE --secret-key FILE [options]"},
  };
  // Only the first line is compared, which is enough to tell which help page was printed and
  // leaves the option descriptions free to change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.exit_code, PACK_EXIT_OK);
    EXPECT_EQ(first_line(run.out), c.first_line);
    EXPECT_EQ(run.err, "");
  }
}

// Each case holds one mistake and the full message for it, so wording, command prefix and closing
// hint are all fixed. The number cases show that the accepted range follows the option: --build-id
// goes up to the largest 64-bit value, --min-updater-version to the largest 32-bit one. The
// comment of 1025 bytes is one byte over its limit.
TEST(PackCliTest, CommandLineMistakesAreExplained) {
  // The hint names the command that was being parsed. A mistake before any command is known points
  // at the general help instead, and "help pack" gets no hint at all.
  const std::string build_hint = "\nRun \"brisvane-pack build --help\" for usage.\n";
  const std::string keygen_hint = "\nRun \"brisvane-pack keygen --help\" for usage.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pack"}, "brisvane-pack: unknown command pack\nRun \"brisvane-pack --help\" for usage.\n"},
      {{"help", "pack"}, "brisvane-pack: unknown command pack\n"},
      {{"build", "src", "-o", "x.zip", "--colour"}, "brisvane-pack build: unknown option --colour" + build_hint},
      {{"build", "src", "--output"}, "brisvane-pack build: --output needs a value" + build_hint},
      {{"build", "src", "-o", "x.zip", "--build-id", "12a"},
       "brisvane-pack build: invalid value for --build-id: 12a (expected a whole number from 0 to "
       "18446744073709551615)" + build_hint},
      {{"build", "src", "-o", "x.zip", "--min-updater-version=-1"},
       "brisvane-pack build: invalid value for --min-updater-version: -1 (expected a whole number from 0 to "
       "4294967295)" + build_hint},
      {{"build", "src", "-o", "x.zip", "--method", "lzma"},
       "brisvane-pack build: unknown --method lzma (use store, deflate, bzip2 or zstd)" + build_hint},
      {{"build", "src", "-o", "x.zip", "--method", "deflate", "--level", "10"},
       "brisvane-pack build: --level 10 is out of range for this method (0 to 9)" + build_hint},
      {{"build", "src", "-o", "x.zip", "--method=store", "--level=1"},
       "brisvane-pack build: --level does not apply to --method store" + build_hint},
      {{"build", "src", "-o", "x.zip", "--keep-times=yes"},
       "brisvane-pack build: --keep-times takes no value" + build_hint},
      {{"build", "-o", "x.zip"}, "brisvane-pack build: missing the FOLDER to pack" + build_hint},
      {{"build", "a", "b", "-o", "x.zip"}, "brisvane-pack build: expected one FOLDER, got 2" + build_hint},
      {{"build", "src"}, "brisvane-pack build: missing --output PACKAGE.zip" + build_hint},
      {{"verify"},
       "brisvane-pack verify: missing the PACKAGE.zip to check\nRun \"brisvane-pack verify --help\" for usage.\n"},
      {{"build", "src", "-o", "x.zip", "--previous", "v1", "--base", "v1"},
       "brisvane-pack build: --previous and --base exclude each other: a delta's --base gives the files it drops" +
           build_hint},
      {{"build", "src", "-o", "x.zip", "--password-env", "PW"},
       "brisvane-pack build: --password-env needs --sign" + build_hint},
      {{"build", "src", "-o", "x.zip", "--trusted-comment", "release"},
       "brisvane-pack build: --trusted-comment needs --sign" + build_hint},
      {{"build", "src", "-o", "x.zip", "--sign", "k", "--trusted-comment", "two\nlines"},
       "brisvane-pack build: --trusted-comment must be one line" + build_hint},
      {{"build", "src", "-o", "x.zip", "--sign", "k", "--trusted-comment", std::string(1025, 'c')},
       "brisvane-pack build: --trusted-comment is longer than 1024 bytes" + build_hint},
      {{"keygen", "--secret-key", "k"}, "brisvane-pack keygen: missing --public-key FILE" + keygen_hint},
      {{"keygen", "--public-key", "p"}, "brisvane-pack keygen: missing --secret-key FILE" + keygen_hint},
      {{"keygen", "--public-key", "p", "--secret-key", "k", "extra"},
       "brisvane-pack keygen: unexpected argument extra" + keygen_hint},
      {{"keygen", "--public-key", "p", "--secret-key", "k", "--no-password", "--password-env", "PW"},
       "brisvane-pack keygen: --no-password and --password-env exclude each other" + keygen_hint},
  };
  for (const auto& c : cases) {
    // back() needs a non-empty argument list. That holds for every case in the table, and the run
    // without arguments is made separately after the loop.
    SCOPED_TRACE(c.args.back());
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.exit_code, PACK_EXIT_USAGE);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // With no arguments the general usage appears as it does for --help, but on standard error and
  // with the usage exit code, so a script that forgot its arguments does not take it for success.
  const CliRun bare = run_cli({});
  EXPECT_EQ(bare.exit_code, PACK_EXIT_USAGE);
  EXPECT_EQ(first_line(bare.err), "Usage: brisvane-pack <command> [options]");
}

TEST(PackCliTest, BuildAndVerifyReportWhatTheyDid) {
  // The fixture supplies an installed app of version 1.0.0 under root() and scratch space under
  // temp(). The package is made from a separate folder, so building leaves the installed app as it
  // was.
  AppFixture app("1.0.0");
  const std::filesystem::path source = app.temp() / "v2";
  write_version_two(source);
  const std::filesystem::path package = app.temp() / "pkg.zip";
  const std::string shown = path_to_text(package);

  // The build number and creation time are given explicitly because verify prints both, and the
  // expected text below is compared in full.
  const CliRun built = run_cli({"build", path_to_text(source), "--output", shown, "--build-id", "5",
                                "--created-at", "2024-05-01T12:00:00Z", "--method", "bzip2", "--level", "1"});
  EXPECT_EQ(built.exit_code, PACK_EXIT_OK);
  EXPECT_EQ(built.err, "");
  EXPECT_EQ(first_line(built.out), "built " + shown);

  const CliRun verified = run_cli({"verify", shown, "--app-dir", path_to_text(app.root())});
  EXPECT_EQ(verified.exit_code, PACK_EXIT_OK);
  EXPECT_EQ(verified.err, "");
  // There are 4 files but 5 entries, as the package also holds its manifest, update-info.json,
  // which counts as an entry and not as payload. The byte total is the marker's size plus 36 for
  // the other three files.
  EXPECT_EQ(verified.out, "ok " + shown +
                              "\n"
                              "  product   brisvane-windows, channel stable, arch x64\n"
                              "  version   2.0.0, build 5, created 2024-05-01T12:00:00Z\n"
                              "  files     4 (" +
                              std::to_string(AppFixture::marker_json("2.0.0").size() + 14 + 11 + 11) +
                              " bytes)\n"
                              "  entries   bzip2 5\n"
                              "  manifest  update-info.json\n"
                              "  sidecar   matches\n"
                              "  signature not checked (no trusted keys)\n"
                              "  delete    nothing\n"
                              "  app root  " +
                              path_to_text(app.root()) + ": 1.0.0 -> 2.0.0\n");

  // Raising the installed marker to 2.5.0 turns the same package, accepted a moment ago, into a
  // downgrade. Nothing else changes between the two runs, so the version comparison alone decides
  // the refusal.
  write_text(app.root() / "app-product.json", AppFixture::marker_json("2.5.0"));
  const CliRun refused = run_cli({"verify", shown, "--app-dir", path_to_text(app.root())});
  EXPECT_EQ(refused.exit_code, PACK_EXIT_FAILED);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "brisvane-pack: refusing to downgrade from 2.5.0 to 2.0.0\n");

  // A source folder that does not exist is a failure of the work, not of the command line: it has
  // its own exit code, and the message carries no usage hint.
  const CliRun missing = run_cli({"build", path_to_text(app.temp() / "absent"), "-o", shown});
  EXPECT_EQ(missing.exit_code, PACK_EXIT_FAILED);
  EXPECT_EQ(missing.err, "brisvane-pack: not a folder: " + path_to_text(app.temp() / "absent") + "\n");
}

using Paths = std::vector<std::string>;

// A value of a --json report: null, a number, a text, an object of counts, or an array of texts.
using ReportValue =
    std::variant<std::nullptr_t, std::uint64_t, std::string, std::map<std::string, std::uint64_t>, Paths>;
using Report = std::vector<std::pair<std::string, ReportValue>>;

// Reads an object whose values are all unsigned numbers. The result is a sorted map, so two
// reports with the same counts compare equal whatever order the keys were written in.
JsonResult<std::map<std::string, std::uint64_t>> read_counts(JsonReader& reader) {
  std::map<std::string, std::uint64_t> counts;
  ASSIGN_OR_RETURN(const JsonShape shape, reader.begin_record("an object of counts"));
  // The loop sits in a lambda so that an early return from one of the macros leaves only the
  // lambda. Its result, good or bad, then goes through end_container together with the shape that
  // begin_record gave.
  auto body = [&]() -> JsonResult<void> {
    bool first = true;
    for (;;) {
      ASSIGN_OR_RETURN(const std::optional<std::string> key, reader.next_key(first));
      if (!key) return {};
      RETURN_IF_ERROR(reader.read_colon());
      ASSIGN_OR_RETURN(counts[*key], reader.read_u64());
    }
  };
  RETURN_IF_ERROR(reader.end_container(shape, body()));
  return counts;
}

// Works like read_counts, but begin_list hands back no shape, so the array shape is named when
// closing. Order and repeated elements are kept, which makes the order of a delete list part of
// any comparison.
JsonResult<Paths> read_paths(JsonReader& reader) {
  Paths paths;
  RETURN_IF_ERROR(reader.begin_list());
  auto body = [&]() -> JsonResult<void> {
    bool first = true;
    for (;;) {
      ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
      if (!more) return {};
      ASSIGN_OR_RETURN(std::string path, reader.read_string());
      paths.push_back(std::move(path));
    }
  };
  RETURN_IF_ERROR(reader.end_container(JsonShape::kArray, body()));
  return paths;
}

// Reads `text` as exactly one JSON object, each value read as the kind of the value at the
// same place in `like` (any may be null). A value where `like` has null or nothing reads as
// "<unexpected>", so comparing with `like` shows it.
JsonResult<Report> read_report(std::string_view text, const Report& like) {
  JsonReader reader(text);
  Report report;
  ASSIGN_OR_RETURN(const JsonShape shape, reader.begin_record("a report"));
  // As in the two helpers above, errors inside the object end the lambda and reach the caller by
  // way of end_container. Pairs are appended in the order read, so a report with its keys in
  // another order does not compare equal.
  auto body = [&]() -> JsonResult<void> {
    bool first = true;
    for (;;) {
      ASSIGN_OR_RETURN(const std::optional<std::string> key, reader.next_key(first));
      if (!key) return {};
      RETURN_IF_ERROR(reader.read_colon());
      // Starts as null, so the branch for a null value below has nothing left to do.
      ReportValue value = nullptr;
      // Null is tried before the expected kind is looked at, because any value may be null. A null
      // where a number was expected is thus read without error and shows up as a difference in the
      // comparison.
      ASSIGN_OR_RETURN(const bool is_null, reader.read_null());
      // The expected kind is found by position, not by key: report.size() is the number of pairs
      // read so far, hence the index of this one. With two pairs stored, the value is read as the
      // kind of like[2]. Past the end of `like` there is no kind, and the value is skipped.
      const ReportValue* kind = report.size() < like.size() ? &like[report.size()].second : nullptr;
      if (is_null) {
      } else if (kind && std::holds_alternative<std::uint64_t>(*kind)) {
        ASSIGN_OR_RETURN(value, reader.read_u64());
      } else if (kind && std::holds_alternative<std::string>(*kind)) {
        ASSIGN_OR_RETURN(value, reader.read_string());
      } else if (kind && std::holds_alternative<std::map<std::string, std::uint64_t>>(*kind)) {
        ASSIGN_OR_RETURN(value, read_counts(reader));
      } else if (kind && std::holds_alternative<Paths>(*kind)) {
        ASSIGN_OR_RETURN(value, read_paths(reader));
      } else {
        // The value still has to be consumed, or the reader would not stand at the next key. The
        // marker text put in its place differs from the null in `like`, so the comparison fails
        // and prints the key concerned.
        RETURN_IF_ERROR(reader.skip_value());
        value = std::string("<unexpected>");
      }
      // Must come after the value is read, since the size of the report selects the expected kind.
      report.emplace_back(*key, std::move(value));
    }
  };
  RETURN_IF_ERROR(reader.end_container(shape, body()));
  // Fails if anything but white space follows the object, for instance a stray summary line. The
  // line feed that ends each report is accepted.
  RETURN_IF_ERROR(reader.end_input());
  return report;
}

// Hashes the file as it lies on disk, so the digest in a report is checked against the finished
// package and not against a value taken from the program's own output.
std::string sha256_of_file(const std::filesystem::path& path) {
  Sha256 sha;
  sha.update(testing::read_text(path));
  const auto digest = sha.finish();
  return to_hex(digest);
}

// What build reports for `package` made from `source`, measured here from the files themselves.
Report expected_build_report(const std::filesystem::path& source, const std::filesystem::path& package,
                             ReportValue build_id, ReportValue created_at) {
  // Counts regular files at any depth and passes over the folders themselves: the folder from
  // write_version_two gives 4 files, although one of them lies in "app". The package must be kept
  // outside the source folder, or it would be counted too.
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }
  // The order of these pairs is the order the report must have, and read_report relies on it to
  // choose how to read each value. The package must already exist, because its size and digest are
  // measured here. An empty delete list is an empty array, which is not equal to null.
  return {{"package", path_to_text(package)},
          {"sidecar", path_to_text(package) + ".sha256"},
          {"product", "brisvane-windows"},
          {"channel", "stable"},
          {"arch", "x64"},
          {"version", "2.0.0"},
          {"buildId", build_id},
          {"createdAt", created_at},
          {"fileCount", files},
          {"payloadBytes", bytes},
          {"packageBytes", std::uint64_t{std::filesystem::file_size(package)}},
          {"packageSha256", sha256_of_file(package)},
          {"signature", nullptr},
          {"signatureKeyId", nullptr},
          {"delete", Paths{}}};
}

TEST(PackCliTest, JsonReportsMatchThePackage) {
  AppFixture app("1.0.0");
  const std::filesystem::path source = app.temp() / "v2";
  write_version_two(source);
  // The two cases are chosen as opposites, so that each optional value is seen once filled and
  // once null: build number, creation time, sidecar, app folder and installed version.
  const struct {
    const char* name;
    std::vector<std::string> build_options;
    ReportValue build_id, created_at;
    bool keep_sidecar;
    bool with_app_dir;
    std::map<std::string, std::uint64_t> entries;
  } cases[] = {
      {"numbered, dated, checked against the app root",
       {"--build-id", "5", "--created-at", "2024-05-01T12:00:00Z", "--method", "bzip2", "--level", "1"},
       std::uint64_t{5},
       std::string("2024-05-01T12:00:00Z"),
       true,
       true,
       {{"bzip2", 5}}},
      {"undated, without sidecar or app root",
       {"--no-created-at", "--method", "store", "--zip-folder", "release"},
       nullptr,
       nullptr,
       false,
       false,
       {{"stored", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` refers to the array element itself, so subtracting the array's start gives its index,
    // and the packages become pkg0.zip and pkg1.zip. With separate names the second case cannot
    // pick up the first one's package or sidecar.
    const std::filesystem::path package = app.temp() / ("pkg" + std::to_string(&c - cases) + ".zip");
    const std::string shown = path_to_text(package);
    std::vector<std::string> build_args = {"build", path_to_text(source), "-o", shown, "--json"};
    build_args.insert(build_args.end(), c.build_options.begin(), c.build_options.end());
    const CliRun built = run_cli(build_args);
    ASSERT_EQ(built.exit_code, PACK_EXIT_OK) << built.err;
    EXPECT_EQ(built.err, "");
    // Has to come after the build, as the package is measured for it.
    Report expected = expected_build_report(source, package, c.build_id, c.created_at);
    // Both commands report the same 15 leading pairs and differ only in what follows. The build's
    // copy gets its own ending, while `expected` stays open for the pairs that verify adds.
    Report expected_build = expected;
    expected_build.emplace_back("delta", nullptr);  // a full package
    auto build_report = read_report(built.out, expected_build);
    ASSERT_TRUE(build_report) << build_report.error().message << "\n" << built.out;
    EXPECT_EQ(*build_report, expected_build);
    EXPECT_TRUE(built.out.ends_with("}\n"));

    if (!c.keep_sidecar) {
      // The sidecar is removed only after the build report, which names it, has been checked.
      // Verify must then still succeed and report null for it.
      ASSERT_TRUE(remove_path(with_suffix(package, ".sha256")));
    }
    std::vector<std::string> verify_args = {"verify", "--json", shown};
    if (c.with_app_dir) verify_args.insert(verify_args.end(), {"--app-dir", path_to_text(app.root())});
    const CliRun verified = run_cli(verify_args);
    ASSERT_EQ(verified.exit_code, PACK_EXIT_OK) << verified.err;
    EXPECT_EQ(verified.err, "");
    // Index 1 is the place of "sidecar" in expected_build_report. If a pair is added before it
    // there, this index has to move too.
    if (!c.keep_sidecar) expected[1].second = nullptr;
    // The last build option tells the cases apart: "release" is the value of --zip-folder, which
    // puts the manifest into that folder inside the package. Keep that option at the end of its
    // list, or this test of back() no longer sees it.
    const std::string manifest_entry = c.build_options.back() == "release" ? "release/update-info.json"
                                                                           : "update-info.json";
    // The explicit ReportValue gives both arms of each conditional one type; a plain string and
    // nullptr have none in common. The installed version is 1.0.0, the one the fixture was made
    // with.
    expected.insert(expected.end(), {{"manifestEntry", manifest_entry},
                                     {"entries", c.entries},
                                     {"appDir", c.with_app_dir ? ReportValue(path_to_text(app.root())) : nullptr},
                                     {"installedVersion", c.with_app_dir ? ReportValue("1.0.0") : nullptr}});
    auto verify_report = read_report(verified.out, expected);
    ASSERT_TRUE(verify_report) << verify_report.error().message << "\n" << verified.out;
    EXPECT_EQ(*verify_report, expected);
    EXPECT_TRUE(verified.out.ends_with("}\n"));
  }
}

// read_report takes white space as it comes, so indentation, line breaks and the way an empty list
// is written are only fixed here, by comparing the whole output as text.
TEST(PackCliTest, JsonLayoutIsExact) {
  AppFixture app("1.0.0");
  const std::filesystem::path source = app.temp() / "v2";
  write_version_two(source);
  const std::filesystem::path package = app.temp() / "pkg.zip";
  const std::string shown = path_to_text(package);

  const CliRun built = run_cli({"build", path_to_text(source), "-o", shown, "--build-id", "7", "--no-created-at",
                                "--method", "deflate", "--json"});
  ASSERT_EQ(built.exit_code, PACK_EXIT_OK) << built.err;
  const std::string size = std::to_string(std::filesystem::file_size(package));
  const std::string digest = sha256_of_file(package);
  const std::string payload = std::to_string(AppFixture::marker_json("2.0.0").size() + 14 + 11 + 11);
  // The part shared by both reports. It stops right after the delete list, without comma or line
  // feed, so that each command's own ending can be joined on. Paths go through json_quote because
  // Windows separators are backslashes, which JSON requires to be escaped.
  const std::string facts = "{\n"
                            "  \"package\": " + json_quote(shown) + ",\n"
                            "  \"sidecar\": " + json_quote(shown + ".sha256") + ",\n"
                            "  \"product\": \"brisvane-windows\",\n"
                            "  \"channel\": \"stable\",\n"
                            "  \"arch\": \"x64\",\n"
                            "  \"version\": \"2.0.0\",\n"
                            "  \"buildId\": 7,\n"
                            "  \"createdAt\": null,\n"
                            "  \"fileCount\": 4,\n"
                            "  \"payloadBytes\": " + payload + ",\n"
                            "  \"packageBytes\": " + size + ",\n"
                            "  \"packageSha256\": \"" + digest + "\",\n"
                            "  \"signature\": null,\n"
                            "  \"signatureKeyId\": null,\n"
                            "  \"delete\": []";
  EXPECT_EQ(built.out, facts + ",\n  \"delta\": null\n}\n");

  const CliRun verified = run_cli({"verify", shown, "--json"});
  ASSERT_EQ(verified.exit_code, PACK_EXIT_OK) << verified.err;
  // All 5 entries, the 11-byte files and the manifest included, count under the method asked for;
  // small files are not listed as stored.
  EXPECT_EQ(verified.out, facts + ",\n"
                                  "  \"manifestEntry\": \"update-info.json\",\n"
                                  "  \"entries\": {\n"
                                  "    \"deflate\": 5\n"
                                  "  },\n"
                                  "  \"appDir\": null,\n"
                                  "  \"installedVersion\": null\n"
                                  "}\n");
}

// The delete list, given and found against the previous release, in each report: one path a
// line in the summaries, one element a line in the objects.
TEST(PackCliTest, EveryReportListsWhatTheUpdateDeletes) {
  AppFixture app("1.0.0");
  const std::filesystem::path v1 = app.temp() / "v1";
  const std::filesystem::path v2 = app.temp() / "v2";
  // The previous release starts with the same files as the new one, and its marker is then set
  // back to 1.0.0. The two files under lib are therefore the only ones missing from v2, and must
  // be the only ones found to delete.
  write_version_two(v1);
  write_text(v1 / "app-product.json", AppFixture::marker_json("1.0.0"));
  write_text(v1 / "lib" / "m119.dll", "m119");
  write_text(v1 / "lib" / "libmid.so", "mid");
  write_version_two(v2);
  const std::string package = path_to_text(app.temp() / "pkg.zip");
  // Combines both sources of the list: --previous finds the two lib files by comparing the
  // folders, and --delete names a third that is in neither of them.
  const std::vector<std::string> build_args = {"build", path_to_text(v2), "-o", package, "--previous",
                                               path_to_text(v1), "--delete", "old/tool.exe", "--no-created-at"};
  // The paths are expected in sorted order, so libmid.so comes before m119.dll although it was
  // written second. Only the first line carries the label; the others are indented by the same 12
  // columns, which keeps the paths aligned.
  const std::string lines = "  delete    lib/libmid.so\n"
                            "            lib/m119.dll\n"
                            "            old/tool.exe\n";
  const std::string array = "  \"delete\": [\n"
                            "    \"lib/libmid.so\",\n"
                            "    \"lib/m119.dll\",\n"
                            "    \"old/tool.exe\"\n"
                            "  ],\n";

  const CliRun built = run_cli(build_args);
  ASSERT_EQ(built.exit_code, PACK_EXIT_OK) << built.err;
  // The search text includes the line before the list, which also fixes where in the summary the
  // list stands.
  EXPECT_NE(built.out.find("\n  sidecar   " + package + ".sha256\n" + lines), std::string::npos) << built.out;
  std::vector<std::string> json_args = build_args;
  json_args.push_back("--json");
  // Builds to the same path a second time, so this also needs build to accept a package that is
  // already there.
  const CliRun built_json = run_cli(json_args);
  ASSERT_EQ(built_json.exit_code, PACK_EXIT_OK) << built_json.err;
  // Delta stays null: giving --previous adds to the delete list but still makes a full package.
  EXPECT_NE(built_json.out.find("  \"signatureKeyId\": null,\n" + array + "  \"delta\": null\n}\n"), std::string::npos)
      << built_json.out;

  const CliRun verified = run_cli({"verify", package, "--app-dir", path_to_text(app.root())});
  ASSERT_EQ(verified.exit_code, PACK_EXIT_OK) << verified.err;
  EXPECT_NE(verified.out.find("\n  signature not checked (no trusted keys)\n" + lines + "  app root  "),
            std::string::npos)
      << verified.out;
  const CliRun verified_json = run_cli({"verify", package, "--json"});
  ASSERT_EQ(verified_json.exit_code, PACK_EXIT_OK) << verified_json.err;
  EXPECT_NE(verified_json.out.find("  \"signatureKeyId\": null,\n" + array + "  \"manifestEntry\": "),
            std::string::npos)
      << verified_json.out;
}

// With --json a failure still writes its usual text to standard error and puts the same
// message, as one object, on standard output.
TEST(PackCliTest, JsonFailuresCarryTheMessage) {
  AppFixture app("1.0.0");
  const std::filesystem::path source = app.temp() / "v2";
  write_version_two(source);
  const std::string package = path_to_text(app.temp() / "pkg.zip");
  // Stops the test if the build fails. Otherwise the verify case below would fail for lack of a
  // package, not because of the version it is meant to be refused for.
  ASSERT_EQ(run_cli({"build", path_to_text(source), "-o", package}).exit_code, PACK_EXIT_OK);
  write_text(app.root() / "app-product.json", AppFixture::marker_json("2.5.0"));
  const std::string absent = path_to_text(app.temp() / "absent");

  // Covers both kinds of failure, work that fails and command lines that are wrong, since each has
  // its own exit code and both must produce the JSON object.
  const struct {
    std::vector<std::string> args;  // --json is added at the end
    int exit_code;
    std::string message;
  } cases[] = {
      {{"verify", package, "--app-dir", path_to_text(app.root())}, PACK_EXIT_FAILED,
       "refusing to downgrade from 2.5.0 to 2.0.0"},
      {{"build", absent, "-o", package}, PACK_EXIT_FAILED, "not a folder: " + absent},
      // The mistake comes before --json on the line, and is still reported as JSON.
      {{"build", "src", "-o", "x.zip", "--colour"}, PACK_EXIT_USAGE, "unknown option --colour"},
      {{"build", "src", "-o", "x.zip", "--method=store", "--level=1"}, PACK_EXIT_USAGE,
       "--level does not apply to --method store"},
      {{"build", "src"}, PACK_EXIT_USAGE, "missing --output PACKAGE.zip"},
      {{"verify"}, PACK_EXIT_USAGE, "missing the PACKAGE.zip to check"},
  };
  // Each case runs twice, with and without --json. Comparing the runs shows that the option
  // changes standard output only: exit code and standard error stay the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CliRun text = run_cli(c.args);
    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    const CliRun json = run_cli(json_args);
    EXPECT_EQ(json.exit_code, c.exit_code);
    EXPECT_EQ(text.exit_code, c.exit_code);
    EXPECT_EQ(json.err, text.err);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(json.out, "{\n  \"error\": " + json_quote(c.message) + "\n}\n");
    // Only the kind of the expected value matters here; it tells read_report to read the message
    // as a text.
    auto report = read_report(json.out, {{"error", ""}});
    ASSERT_TRUE(report) << report.error().message;
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma inside them.
    EXPECT_EQ(*report, (Report{{"error", c.message}}));
  }
}

TEST(PackCliTest, HelpOfBothCommandsOffersJson) {
  for (const char* command : {"build", "verify"}) {
    SCOPED_TRACE(command);
    const CliRun help = run_cli({command, "--help"});
    EXPECT_EQ(help.exit_code, PACK_EXIT_OK);
    // The line feed and indentation before the option make this match its own row in the option
    // list, not a mention of it inside a sentence.
    EXPECT_NE(help.out.find("\n  --json "), std::string::npos);
    EXPECT_NE(help.out.find("With --json, standard output holds one JSON object"), std::string::npos);
  }
}

TEST(PackCliTest, BuiltProgramPacksAndChecksWithoutDrawingIntoPipes) {
  testing::TempDir temp;
  write_version_two(temp / "v2");
  const std::string package = path_to_text(temp / "pkg.zip");
  const std::filesystem::path program = testing::built_program("pack", "brisvane-pack");
  // The steps run in this order against one folder: the build makes the package that the two
  // verify steps read.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string output_start;
  } steps[] = {
      {{"--help"}, 0, "Usage: brisvane-pack <command> [options]\n"},
      {{"build", path_to_text(temp / "v2"), "-o", package}, 0, "built " + package + "\n"},
      {{"verify", package}, 0, "ok " + package + "\n"},
      {{"verify", package, "--json"}, 0, "{\n  \"package\": " + json_quote(package) + ",\n"},
      {{"build", path_to_text(temp / "v2")}, PACK_EXIT_USAGE, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    // A program that could not be run at all is reported here with its own message, separate from
    // one that ran and gave the wrong exit code.
    auto run = run_and_capture({program, step.args, std::nullopt, {}});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, step.exit_code);
    // Windows text mode writes each line feed as CR LF.
    std::string output = run->standard_output;
    // Removing the carriage returns lets one expected text serve on every platform. A progress bar
    // written to standard output ahead of the result would still be noticed, because its text
    // would stand where the expected start should be.
    std::erase(output, '\r');
    EXPECT_EQ(output.substr(0, step.output_start.size()), step.output_start);
  }
}

// The first case has a total of zero, which must give a full bar and not a division by zero. In
// the third, 451019571 of 1073741824 bytes is 42 percent; of the bar's 30 cells, 12.6 would be
// filled, so 12 are drawn, followed by the arrow head. 1023 stays in bytes, as KiB starts at 1024.
TEST(ProgressMeterTest, BarShowsShareBytesAndFiles) {
  const struct {
    std::uint64_t bytes, total_bytes, files, total_files;
    std::string line;
  } cases[] = {
      {0, 0, 0, 0, "packing [==============================] 100%  0 B / 0 B  0/0 files"},
      {0, 2048, 0, 3, "packing [>                             ]   0%  0 B / 2.0 KiB  0/3 files"},
      {451019571, 1073741824, 2100, 5000,
       "packing [============>                 ]  42%  430.1 MiB / 1.0 GiB  2100/5000 files"},
      {1023, 1023, 1, 1, "packing [==============================] 100%  1023 B / 1023 B  1/1 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressMeter::render("packing", c.bytes, c.total_bytes, c.files, c.total_files), c.line);
  }
}

TEST(ProgressMeterTest, DrawsInPlaceOnlyWhenEnabled) {
  std::ostringstream shown;
  std::ostringstream hidden;
  for (auto* stream : {&shown, &hidden}) {
    // The same calls are made on both streams, and only the flag differs, so any output on the
    // hidden one comes from ignoring it.
    ProgressMeter meter(*stream, stream == &shown);
    meter.start("checking", 10, 1);
    meter.add_bytes(10);
    meter.add_file();
    meter.finish();
    // The second call must add nothing: another line feed would show at the end of the text
    // compared below.
    meter.finish();
  }
  EXPECT_EQ(hidden.str(), "");
  const std::string text = shown.str();
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(text.back(), '\n');
  // Each drawing starts with a carriage return to overwrite the one before, so the text after the
  // last return is the final state: 10 of 10 bytes and 1 of 1 files. The three spaces before the
  // line feed belong to the drawing and are not part of what render returns.
  EXPECT_EQ(text.substr(text.rfind('\r') + 1),
            "checking [==============================] 100%  10 B / 10 B  1/1 files   \n");
}

}  // namespace
}  // namespace brisvane
