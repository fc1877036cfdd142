// Tests of brisvane-pack's command line, its progress bar, and the built program end to end.
#include <gtest/gtest.h>

#include <sstream>

#include "pack/pack_cli.h"
#include "pack/progress_meter.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/app_fixture.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::write_text;

struct CliRun {
  int exit_code;
  std::string out;
  std::string err;
};

CliRun run_cli(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = run_pack_cli(args, out, err, /*show_progress=*/false);
  return {code, out.str(), err.str()};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Version 2.0.0 of AppFixture's app, ready to be packed.
void write_version_two(const std::filesystem::path& folder) {
  write_text(folder / "app-product.json", AppFixture::marker_json("2.0.0"));
  write_text(folder / "Brisvane Windows.exe", "launcher 2.0.0");
  write_text(folder / "brisvane-updater.exe", "agent 2.0.0");
  write_text(folder / "app" / "entry.exe", "entry 2.0.0");
}

TEST(PackCliTest, EveryCommandHasHelp) {
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--help"}, "Usage: brisvane-pack <command> [options]"},
      {{"help"}, "Usage: brisvane-pack <command> [options]"},
      {{"help", "build"}, "Usage: brisvane-pack build FOLDER --output PACKAGE.zip [options]"},
      {{"build", "--help"}, "Usage: brisvane-pack build FOLDER --output PACKAGE.zip [options]"},
      {{"build", "folder", "--method", "zstd", "-h"}, "Usage: brisvane-pack build FOLDER --output PACKAGE.zip [options]"},
      {{"verify", "-h"}, "Usage: brisvane-pack verify PACKAGE.zip [--app-dir DIR]"},
      {{"help", "verify"}, "Usage: brisvane-pack verify PACKAGE.zip [--app-dir DIR]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.exit_code, PACK_EXIT_OK);
    EXPECT_EQ(first_line(run.out), c.first_line);
    EXPECT_EQ(run.err, "");
  }
}

TEST(PackCliTest, CommandLineMistakesAreExplained) {
  const std::string build_hint = "\nRun \"brisvane-pack build --help\" for usage.\n";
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.exit_code, PACK_EXIT_USAGE);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  const CliRun bare = run_cli({});
  EXPECT_EQ(bare.exit_code, PACK_EXIT_USAGE);
  EXPECT_EQ(first_line(bare.err), "Usage: brisvane-pack <command> [options]");
}

TEST(PackCliTest, BuildAndVerifyReportWhatTheyDid) {
  AppFixture app("1.0.0");
  const std::filesystem::path source = app.temp() / "v2";
  write_version_two(source);
  const std::filesystem::path package = app.temp() / "pkg.zip";
  const std::string shown = path_to_text(package);

  const CliRun built = run_cli({"build", path_to_text(source), "--output", shown, "--build-id", "5",
                                "--created-at", "2024-05-01T12:00:00Z", "--method", "bzip2", "--level", "1"});
  EXPECT_EQ(built.exit_code, PACK_EXIT_OK);
  EXPECT_EQ(built.err, "");
  EXPECT_EQ(first_line(built.out), "built " + shown);

  const CliRun verified = run_cli({"verify", shown, "--app-dir", path_to_text(app.root())});
  EXPECT_EQ(verified.exit_code, PACK_EXIT_OK);
  EXPECT_EQ(verified.err, "");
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
                              "  app root  " +
                              path_to_text(app.root()) + ": 1.0.0 -> 2.0.0\n");

  write_text(app.root() / "app-product.json", AppFixture::marker_json("2.5.0"));
  const CliRun refused = run_cli({"verify", shown, "--app-dir", path_to_text(app.root())});
  EXPECT_EQ(refused.exit_code, PACK_EXIT_FAILED);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "brisvane-pack: refusing to downgrade from 2.5.0 to 2.0.0\n");

  const CliRun missing = run_cli({"build", path_to_text(app.temp() / "absent"), "-o", shown});
  EXPECT_EQ(missing.exit_code, PACK_EXIT_FAILED);
  EXPECT_EQ(missing.err, "brisvane-pack: not a folder: " + path_to_text(app.temp() / "absent") + "\n");
}

TEST(PackCliTest, BuiltProgramPacksAndChecksWithoutDrawingIntoPipes) {
  testing::TempDir temp;
  write_version_two(temp / "v2");
  const std::string package = path_to_text(temp / "pkg.zip");
  const std::filesystem::path program = testing::built_program("pack", "brisvane-pack");
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string output_start;
  } steps[] = {
      {{"--help"}, 0, "Usage: brisvane-pack <command> [options]\n"},
      {{"build", path_to_text(temp / "v2"), "-o", package}, 0, "built " + package + "\n"},
      {{"verify", package}, 0, "ok " + package + "\n"},
      {{"build", path_to_text(temp / "v2")}, PACK_EXIT_USAGE, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    auto run = run_and_capture({program, step.args, std::nullopt, {}});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, step.exit_code);
    // Windows text mode writes each line feed as CR LF.
    std::string output = run->standard_output;
    std::erase(output, '\r');
    EXPECT_EQ(output.substr(0, step.output_start.size()), step.output_start);
  }
}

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
    ProgressMeter meter(*stream, stream == &shown);
    meter.start("checking", 10, 1);
    meter.add_bytes(10);
    meter.add_file();
    meter.finish();
    meter.finish();
  }
  EXPECT_EQ(hidden.str(), "");
  const std::string text = shown.str();
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(text.rfind('\r') + 1),
            "checking [==============================] 100%  10 B / 10 B  1/1 files   \n");
}

}  // namespace
}  // namespace brisvane
