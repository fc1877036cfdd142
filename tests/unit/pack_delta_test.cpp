// Tests of delta packages from brisvane-pack: the account of each file against the base, the
// agent's rebuild of the new tree from the installed app, equal bytes from equal input, and
// verify's check against an installed app.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "base/path_ops.h"
#include "intake/manifest_reader.h"
#include "pack/pack_cli.h"
#include "pack/package_builder.h"
#include "pack/package_verifier.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/app_fixture.h"
#include "support/package_signing.h"
#include "support/test_support.h"
#include "transaction/extract_package.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::TempDir;
using testing::write_text;

// Bytes that no codec can shrink, the same for the same seed.
std::string noise(std::size_t size, unsigned seed) {
  // The C++ standard fixes the sequence mt19937 yields for a seed, so the bytes are the same on
  // each platform and run. No distribution stands in between, because those may differ between
  // standard libraries; the low eight bits of each draw are taken directly.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// A program-like file: repetitive enough to compress, long enough for a patch to pay.
std::string program(std::string_view version) {
  // The version comes last, so two programs differ only in their final bytes. The 4000 lines hold
  // 31 characters each plus the digits of the number, 124000 + 14890 = 138890 bytes, which leaves
  // a patch far smaller than the compressed file.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "function " + std::to_string(i) + " of the entry program\n";
  return text + std::string(version);
}

using Tree = std::map<std::string, std::string>;

// Version 1.0.0 and 2.0.0 of the app: one file of each kind a delta sees.
const Tree V1 = {
    {"app-product.json", AppFixture::marker_json("1.0.0")},
    {"Brisvane Windows.exe", "launcher, never rebuilt"},
    {"app/entry.exe", program("1.0.0")},
    {"brisvane-updater.exe", "agent 1.0.0"},
    {"config/user.ini", "shipped settings 1"},
    {"lib/noise.bin", noise(65536, 1)},
    {"data/removed.txt", "only in 1.0.0"},
};
// Against V1 the launcher is identical, the marker and entry.exe differ in a few bytes, and the
// two noise files come from different seeds and share nothing a patch could use. removed.txt is
// gone and added.txt is new. The counts, byte sums and patch numbers expected below depend on this
// mix, so a file added here changes them.
const Tree V2 = {
    {"app-product.json", AppFixture::marker_json("2.0.0")},
    {"Brisvane Windows.exe", "launcher, never rebuilt"},
    {"app/entry.exe", program("2.0.0")},
    {"brisvane-updater.exe", "agent 2.0.0"},
    {"config/user.ini", "shipped settings 2"},
    {"lib/noise.bin", noise(65536, 2)},
    {"data/added.txt", "new in 2.0.0"},
};

// ASSERT_TRUE returns from this function only, which is why it must be void; the calling test
// carries on after a failure here. Files already under root stay, so a test wanting exactly this
// tree passes a new folder.
void write_tree(const std::filesystem::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    ASSERT_TRUE(create_folders((root / path).parent_path()));
    write_text(root / path, content);
  }
}

// GoogleTest makes a new fixture object for each test, so a test may alter v1 or v2, as the one
// about the patch folder does, without touching the others.
class PackDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tree(v1(), V1);
    write_tree(v2(), V2);
  }

  std::filesystem::path v1() const { return temp_ / "v1"; }
  std::filesystem::path v2() const { return temp_ / "v2"; }
  // This only composes a path. The folder itself is made by build(), so a test that goes around
  // build() has to create it first.
  std::filesystem::path out(std::string_view name) const { return temp_ / "out" / std::string(name); }

  // The creation time is a constant because it goes into the package's fields; a clock reading
  // would make two builds of equal input differ. Preserving config is what makes config/user.ini
  // travel whole in the deltas below.
  BuildRequest request(const std::filesystem::path& source, const std::filesystem::path& output) const {
    BuildRequest r;
    r.source = source;
    r.output = output;
    r.fields.created_at = "2024-05-01T12:00:00Z";
    r.fields.preserve = {"config"};
    return r;
  }

  Result<BuildSummary> build(const BuildRequest& r) {
    std::ostringstream quiet;
    ProgressMeter progress(quiet, false);
    // A folder that can't be made comes back as the build's own error, so callers have one result
    // to check.
    if (Status made = create_folders(r.output.parent_path()); !made) return std::unexpected(made.error());
    return build_package(r, progress);
  }

  // The full 1.0.0 package, build 3.
  std::filesystem::path full_v1() {
    BuildRequest r = request(v1(), out("full-1.0.0.zip"));
    // The id equals the default base_build of delta(), so this package and the v1 folder describe
    // the same base.
    r.fields.build_id = 3;
    // EXPECT_TRUE is needed here because the ASSERT macros can't be used in a function that
    // returns a value. The path is returned even after a failed build, and the calling test then
    // fails when it uses it.
    EXPECT_TRUE(build(r));
    return r.output;
  }

  Result<BuildSummary> delta(const std::filesystem::path& base, const std::filesystem::path& output,
                             std::optional<std::uint64_t> base_build = 3) {
    // The new release is v2 as build 4 in every call; only the base varies. With base_build empty
    // the request names no build id, which suits a full package, since that brings its own.
    BuildRequest r = request(v2(), output);
    r.fields.build_id = 4;
    r.base = BaseSource{base, base_build};
    return build(r);
  }

  // Without app_dir the package is checked alone; with it, the files the delta takes from the
  // installed app are checked as well.
  Result<VerifySummary> verify(const std::filesystem::path& package, std::optional<std::filesystem::path> app_dir) {
    std::ostringstream quiet;
    ProgressMeter progress(quiet, false);
    VerifyRequest r;
    r.package = package;
    r.app_dir = std::move(app_dir);
    return verify_package(r, progress);
  }

  TempDir temp_;
};

TEST_F(PackDeltaTest, AccountsForEachFileAndTheAgentRebuildsTheNewTree) {
  const auto built = delta(v1(), out("delta.zip"));
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not read on a
  // successful result. The same pattern is used throughout.
  ASSERT_TRUE(built) << built.error().message;
  const UpdateManifest& m = built->manifest;
  EXPECT_EQ(m.format_version, DELTA_FORMAT_VERSION);
  // The version is not passed in by the test: it comes from the marker in the v1 folder. The 3 is
  // the default argument of delta().
  EXPECT_EQ(m.base, (DeltaBase{"1.0.0", 3}));
  ASSERT_EQ(m.files.size(), V2.size());  // the inventory stays complete
  // The base's file that 2.0.0 no longer ships goes.
  EXPECT_EQ(m.delete_paths, std::vector<std::string>{"data/removed.txt"});

  // What the package carries whole is neither unchanged nor patched: the update agent and the
  // preserved file even though their base is there, the added file, and the file whose patch
  // is no smaller than its compressed bytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"app-product.json", ".brisvane-patches/0"},
      {"app/entry.exe", ".brisvane-patches/1"},
      {"Brisvane Windows.exe", std::nullopt},
  };
  // The loop below indexes both lists, so their sizes must agree first. The order ignores letter
  // case: app-product.json precedes app/entry.exe because '-' sorts before '/', and Brisvane
  // follows both, where plain byte order would put its capital B first. Patch numbers count
  // patched files only, hence 0 and 1.
  ASSERT_EQ(m.delta.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(m.delta[i].path, expected[i].first);
    EXPECT_EQ(m.delta[i].source, expected[i].second ? "patched" : "unchanged");
    EXPECT_EQ(m.delta[i].patch, expected[i].second);
  }
  // The three counts cover the inventory without overlap: 1 + 2 + 4 = 7 files, of which only the
  // first three have an entry in the manifest's delta list.
  ASSERT_TRUE(built->delta);
  EXPECT_EQ(built->delta->unchanged, 1u);
  EXPECT_EQ(built->delta->patched, 2u);
  EXPECT_EQ(built->delta->whole, 4u);
  // Whole files are counted by their uncompressed size: 11 + 18 + 65536 + 12 = 65577 bytes.
  EXPECT_EQ(built->delta->whole_bytes, V2.at("brisvane-updater.exe").size() + V2.at("config/user.ini").size() +
                                           V2.at("lib/noise.bin").size() + V2.at("data/added.txt").size());
  // Both patches together stay under 200 bytes although entry.exe alone has 138895, since only its
  // version text changed.
  EXPECT_LT(built->delta->patch_bytes, 200u);

  // The agent's extraction, with the installed 1.0.0 as its installed root, yields 2.0.0.
  auto candidate = read_package_manifest(built->package);
  ASSERT_TRUE(candidate) << candidate.error().message;
  ASSERT_TRUE(create_folders(temp_ / "extract"));
  // The last argument is the installed root. The unchanged launcher and the old content that the
  // two patches apply to are taken from there, not from the package.
  auto payload = extract_validated_package(*candidate, temp_ / "extract", {}, v1());
  ASSERT_TRUE(payload) << payload.error().message;
  // Comparing with v2 also covers the patch folder: v2 has none, so the payload must not keep one.
  EXPECT_EQ(testing::snapshot_tree(*payload), testing::snapshot_tree(v2()));
}

TEST_F(PackDeltaTest, FolderAndFullPackageBasesGiveTheSameBytesEveryTime) {
  const std::filesystem::path full = full_v1();
  // The first two cases repeat one build. The third gives no build id, so it can only match if the
  // 3 is read from the package, and the fourth states the id the package already has.
  const struct {
    const char* name;
    std::filesystem::path base;
    std::optional<std::uint64_t> base_build;
  } cases[] = {
      {"folder", v1(), 3},
      {"folder again", v1(), 3},
      {"full package", full, std::nullopt},
      {"full package with its own build", full, 3},
  };
  std::optional<std::string> first_package;
  std::optional<std::string> first_sidecar;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the index of the case, which works only because the loop variable is a
    // reference into the array; a copy would have an unrelated address.
    const std::filesystem::path output = out(std::string("delta-") + std::to_string(&c - cases) + ".zip");
    auto built = delta(c.base, output, c.base_build);
    ASSERT_TRUE(built) << built.error().message;
    auto bytes = read_file(output);
    auto sidecar = read_file(with_suffix(output, ".sha256"));
    ASSERT_TRUE(bytes && sidecar);
    if (!first_package) {
      first_package = *bytes;
      // The sidecar names its own package, so only its digest can match.
      first_sidecar = sidecar->substr(0, 64);
      continue;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary packages, as EXPECT_EQ
    // would.
    EXPECT_TRUE(*bytes == *first_package);
    // A SHA-256 digest is 256 bits, written as 64 hexadecimal digits at the start of the sidecar.
    EXPECT_EQ(sidecar->substr(0, 64), *first_sidecar);
  }
}

// The patches' level follows the package's method and level; whichever it is, a second build
// gives the same bytes and the agent rebuilds the new tree from the patches.
TEST_F(PackDeltaTest, EachMethodAndLevelGivesTheSameBytesTwiceAndTheAgentRebuildsTheNewTree) {
  const struct {
    const char* name;
    ZipMethod method;
    std::optional<int> level;
  } cases[] = {
      {"zstd at level 1", ZipMethod::Zstd, 1},
      {"deflate", ZipMethod::Deflate, std::nullopt},
      {"stored", ZipMethod::Stored, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> first;
    // The first round stores the bytes and runs the agent's extraction. The second only compares,
    // since equal bytes would extract to the same tree.
    for (const char* name : {"a.zip", "b.zip"}) {
      BuildRequest r = request(v2(), out(std::to_string(&c - cases) + name));
      r.fields.build_id = 4;
      r.base = BaseSource{v1(), 3};
      r.method = c.method;
      r.level = c.level;
      auto built = build(r);
      ASSERT_TRUE(built) << built.error().message;
      const auto& entries = built->manifest.delta;
      const auto entry =
          std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.path == "app/entry.exe"; });
      // The iterator is dereferenced on the next line, so a missing entry has to end the test
      // here.
      ASSERT_NE(entry, entries.end());
      EXPECT_EQ(entry->source, "patched");
      auto bytes = read_file(r.output);
      ASSERT_TRUE(bytes);
      if (first) {
        EXPECT_TRUE(*bytes == *first);
        continue;
      }
      first = *bytes;
      auto candidate = read_package_manifest(r.output);
      ASSERT_TRUE(candidate) << candidate.error().message;
      // Each case extracts into a folder of its own, so nothing left by one method can make up for
      // a file another failed to write.
      const std::filesystem::path extracted = temp_ / ("extract-" + std::to_string(&c - cases));
      ASSERT_TRUE(create_folders(extracted));
      auto payload = extract_validated_package(*candidate, extracted, {}, v1());
      ASSERT_TRUE(payload) << payload.error().message;
      EXPECT_EQ(testing::snapshot_tree(*payload), testing::snapshot_tree(v2()));
    }
  }
}

TEST_F(PackDeltaTest, EqualSignedDeltasHaveEqualSignatures) {
  // Both builds must use one key pair; a new pair per round would give different signatures for
  // equal packages.
  const KeyPair key = testing::make_key_pair();
  std::optional<std::string> first;
  for (const char* name : {"signed-a.zip", "signed-b.zip"}) {
    BuildRequest r = request(v2(), out(name));
    r.base = BaseSource{v1(), 3};
    r.signing_key = key;
    r.trusted_comment = "release 2.0.0";
    auto built = build(r);
    ASSERT_TRUE(built) << built.error().message;
    auto signature = read_file(*built->signature);
    ASSERT_TRUE(signature);
    // The output names differ between the rounds, so equal signature files also show that the
    // package's file name does not enter them.
    if (first) {
      EXPECT_EQ(*signature, *first);
    }
    first = *signature;
  }
}

TEST_F(PackDeltaTest, BasesThatCannotServeAreRefused) {
  const std::filesystem::path full = full_v1();
  auto first_delta = delta(v1(), out("first-delta.zip"));
  ASSERT_TRUE(first_delta) << first_delta.error().message;
  const std::filesystem::path other_product = temp_ / "other";
  write_tree(other_product, V1);
  std::string marker = AppFixture::marker_json("1.0.0");
  // 16 is the length of "brisvane-windows". The new name is one character shorter, which replace
  // allows. If the marker lacked that text, find would return npos and replace would throw.
  marker.replace(marker.find("brisvane-windows"), 16, "another-product");
  write_text(other_product / "app-product.json", marker);

  const struct {
    const char* name;
    std::filesystem::path base;
    std::optional<std::uint64_t> base_build;
    std::string message;
  } cases[] = {
      {"missing", temp_ / "nowhere", std::nullopt,
       "the base " + path_to_text(temp_ / "nowhere") + " is neither a folder nor a package"},
      {"a delta as base", first_delta->package, std::nullopt,
       "the base " + path_to_text(first_delta->package) +
           " is a delta package; give the previous release's full package or folder"},
      {"another build", full, 9, "--base-build-id 9 differs from the base package's buildId 3"},
      {"another product", other_product, std::nullopt,
       "the package belongs to a different product"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = delta(c.base, out("refused.zip"), c.base_build);
    ASSERT_FALSE(built);
    // The whole message is compared, so the case proves which check refused the base, not just
    // that some check did.
    EXPECT_EQ(built.error().message, c.message);
    // A refused build must leave nothing at the output path.
    EXPECT_FALSE(path_exists(out("refused.zip")));
  }
}

TEST_F(PackDeltaTest, PatchesMoveAsideForAPayloadFolderOfTheirName) {
  // The app ships a plain file under the name the patches would normally use as their folder. The
  // two can't share a path in one package, so the patches take the name with "-2" and the app's
  // file keeps its own.
  write_text(v2() / ".brisvane-patches", "a file of the app");
  auto built = delta(v1(), out("delta.zip"));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->delta->patch_folder, ".brisvane-patches-2");
  EXPECT_EQ(built->manifest.delta[0].patch, ".brisvane-patches-2/0");
  auto verified = verify(built->package, v1());
  EXPECT_TRUE(verified) << verified.error().message;
}

TEST_F(PackDeltaTest, VerifyChecksTheInstalledAppAsTheAgentDoes) {
  auto built = delta(v1(), out("delta.zip"));
  ASSERT_TRUE(built) << built.error().message;
  const std::filesystem::path changed = temp_ / "changed";
  write_tree(changed, V1);
  // The marker in this tree still says 1.0.0, so the version check passes and the refusal has to
  // come from the content of entry.exe.
  write_text(changed / "app/entry.exe", program("1.0.0 patched locally"));

  const struct {
    const char* name;
    std::optional<std::filesystem::path> app_dir;
    std::string message;  // empty: passes
  } cases[] = {
      {"alone", std::nullopt, ""},
      {"on its base", v1(), ""},
      {"on the new version", v2(), "this delta package applies to 1.0.0 but 2.0.0 is installed: a full package is needed"},
      {"on a changed base file", changed,
       "the installed file app/entry.exe is not this delta package's base: a full package is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify(built->package, c.app_dir);
    if (c.message.empty()) {
      ASSERT_TRUE(verified) << verified.error().message;
      // The files are rebuilt only when there is an installed app to rebuild them from; a package
      // verified alone still passes, but reports false.
      EXPECT_EQ(verified->files_rebuilt, c.app_dir.has_value());
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message, c.message);
    }
  }
}

TEST_F(PackDeltaTest, CommandLineNamesTheBaseAndSumsUpTheDelta) {
  const std::string package = path_to_text(out("cli.zip"));
  ASSERT_TRUE(create_folders(out("")));
  // The cases run in order and share one package: the first writes it and the last two verify it.
  // The usage error in between must therefore leave it in place.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string expected;  // a line of the summary, or the whole of standard error
  } cases[] = {
      {"delta", {"build", path_to_text(v2()), "-o", package, "--base", path_to_text(v1()), "--base-build-id", "3",
                 "--preserve", "config"},
       PACK_EXIT_OK,
       "  base      1.0.0, build 3\n"
       "  delta     unchanged 1 (23 bytes), patched 2 ("},
      {"build without base", {"build", path_to_text(v2()), "-o", package, "--base-build-id", "3"}, PACK_EXIT_USAGE,
       "brisvane-pack build: --base-build-id needs --base\nRun \"brisvane-pack build --help\" for usage.\n"},
      {"verify on the base", {"verify", package, "--app-dir", path_to_text(v1())}, PACK_EXIT_OK,
       "  base      1.0.0, build 3; the files it takes from the app root were proved; its build is not checked\n"},
      {"verify alone", {"verify", package}, PACK_EXIT_OK,
       "  base      1.0.0, build 3; its patches and unchanged files are checked only with --app-dir\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out_text;
    std::ostringstream err_text;
    EXPECT_EQ(run_pack_cli(c.args, out_text, err_text, /*show_progress=*/false), c.exit_code) << err_text.str();
    if (c.exit_code == PACK_EXIT_OK) {
      // The expected text is only a part of the output. The summary line stops at "patched 2 ("
      // because the size after it depends on the compression, while the 23 bytes are the length of
      // the launcher's content.
      EXPECT_NE(out_text.str().find(c.expected), std::string::npos) << out_text.str();
    } else {
      EXPECT_EQ(err_text.str(), c.expected);
    }
  }
}

}  // namespace
}  // namespace brisvane
