// Tests of the delete list brisvane-pack writes: which files of an earlier release an update
// removes, how they merge with the given entries, and full packages built with --previous.
#include <gtest/gtest.h>

#include <sstream>

#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "pack/dropped_files.h"
#include "pack/package_builder.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/app_fixture.h"
#include "support/package_builder.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::TempDir;
using testing::write_text;
using Paths = std::vector<std::string>;

// A manifest of `files` (placeholder contents) preserving `preserve`.
UpdateManifest manifest_of(const Paths& files, const Paths& preserve = {}) {
  // Only the paths and the preserve list vary between the cases, so each file gets the same
  // one-byte content.
  std::vector<testing::PackageFile> payload;
  for (const std::string& path : files) payload.push_back({path, "x"});
  UpdateManifest manifest = testing::make_manifest("2.0.0", payload);
  manifest.preserve = preserve;
  return manifest;
}

TEST(PackDroppedFilesTest, OnlyFilesTheNewReleaseNoLongerShipsAreDropped) {
  // Paths are compared without regard to letter case, and a dropped file keeps the spelling of the
  // earlier release. A path is also left out when deleting it would touch something the update
  // must keep: a preserved path, a folder above one, the inbox, or a new file where old and new
  // disagree on whether tools/run is a file or a folder.
  const struct {
    const char* name;
    Paths earlier;
    Paths files;     // the new release
    Paths preserve;  // its preserve list
    // An empty list means that the earlier file stays off the delete list, though the new release
    // may not ship it.
    Paths dropped;
  } cases[] = {
      {"a file the new release lacks", {"lib/m119.dll", "lib/keep.dll"}, {"lib/keep.dll"}, {}, {"lib/m119.dll"}},
      {"renamed only in letter case", {"Lib/M119.DLL"}, {"lib/m119.dll"}, {}, {}},
      {"a folder renamed in case keeps its other files apart", {"Plugins/old.dll"}, {"plugins/new.dll"}, {},
       {"Plugins/old.dll"}},
      {"a preserved file, or one in a preserved folder", {"config/user.ini", "Data/cache/a.bin"}, {"x"},
       {"config/user.ini", "data"}, {}},
      {"a file where a preserved path's folder belongs", {"cfg"}, {"x"}, {"cfg/user.ini"}, {}},
      {"the inbox, whatever its case", {"updata/brisvane-1.0.0.zip", "UPDATA"}, {"x"}, {}, {}},
      {"a file in a folder the new release makes a file", {"tools/run/run.sh"}, {"tools/run"}, {}, {}},
      {"a file the new release makes a folder", {"tools/run"}, {"tools/run/run.sh"}, {}, {}},
      {"a name no update can have installed", {"bad:name.txt", "trailing./a.txt"}, {"x"}, {}, {}},
      {"the trusted keys of the app root, not a file of that name below it",
       {"Brisvane-Update.pub", "keys/brisvane-update.pub"}, {"x"}, {}, {"keys/brisvane-update.pub"}},
      {"non-ASCII letters compare without case", {"Ünïcode/ÄRGER.dll", "Ünïcode/gone.dll"}, {"ünïcode/ärger.dll"},
       {}, {"Ünïcode/gone.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropped_files(c.earlier, manifest_of(c.files, c.preserve)), c.dropped);
  }
}

TEST(PackDroppedFilesTest, MergedEntriesAreSortedByPathKeyAndNamedOnce) {
  // The sort ignores case, so C.txt follows b.txt although 'C' has the smaller byte value. When
  // both lists name a path, the given spelling wins. A given folder covers what lies below it, but
  // only at a path separator: plugins/legacy absorbs plugins/legacy/a.dll and not
  // plugins/legacy-2/b.dll.
  const struct {
    const char* name;
    Paths given;
    Paths dropped;
    Paths merged;
  } cases[] = {
      {"sorted by path key, not by text", {"b.txt"}, {"C.txt", "a.txt"}, {"a.txt", "b.txt", "C.txt"}},
      {"given and dropped alike", {"lib/m119.dll"}, {"lib/m119.dll"}, {"lib/m119.dll"}},
      {"alike but for letter case", {"Lib/M119.dll"}, {"lib/m119.dll"}, {"Lib/M119.dll"}},
      {"below a given folder", {"plugins/legacy"}, {"plugins/legacy/a.dll", "plugins/legacy-2/b.dll"},
       {"plugins/legacy", "plugins/legacy-2/b.dll"}},
      {"given twice", {"old.txt", "old.txt"}, {}, {"old.txt"}},
      {"none", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_delete_paths(c.given, c.dropped), c.merged);
    // The order of the inputs does not matter.
    EXPECT_EQ(merge_delete_paths(Paths(c.given.rbegin(), c.given.rend()), Paths(c.dropped.rbegin(), c.dropped.rend())),
              c.merged);
  }
}

// The app's marker and programs at `version`, as every release of AppFixture's app has them.
void write_release(const std::filesystem::path& folder, const std::string& version) {
  // No folder is created beforehand, so these calls rely on write_text to make the missing
  // parents.
  write_text(folder / "app-product.json", AppFixture::marker_json(version));
  write_text(folder / "Brisvane Windows.exe", "launcher " + version);
  write_text(folder / "brisvane-updater.exe", "agent " + version);
  write_text(folder / "app" / "entry.exe", "entry " + version);
}

// Versions 1.0.0 and 2.0.0 of AppFixture's app: 2.0.0 drops two libraries, renames one only in
// letter case, and keeps the shipped settings of the preserved folder apart.
class PackPreviousTest : public ::testing::Test {
 protected:
  // Only the two libraries should end up on the delete list. Renamed.DLL and renamed.dll are one
  // file to the comparison, and defaults.ini is missing from 2.0.0 but lies in the preserved
  // config folder.
  void SetUp() override {
    write_release(v1(), "1.0.0");
    write_release(v2(), "2.0.0");
    write_text(v1() / "lib" / "m119.dll", "m119");
    write_text(v1() / "lib" / "libmid.so", "mid");
    write_text(v1() / "lib" / "Renamed.DLL", "renamed 1");
    write_text(v1() / "config" / "defaults.ini", "shipped settings");
    write_text(v2() / "lib" / "renamed.dll", "renamed 2");
    // build() below does not create the output folder, so it has to exist before the first package
    // is written.
    ASSERT_TRUE(create_folders(temp_ / "out"));
  }

  std::filesystem::path v1() const { return temp_ / "v1"; }
  std::filesystem::path v2() const { return temp_ / "v2"; }
  std::filesystem::path out(std::string_view name) const { return temp_ / "out" / std::string(name); }

  Result<BuildSummary> build(const std::filesystem::path& source, const std::filesystem::path& output,
                             std::vector<std::filesystem::path> previous) {
    BuildRequest r;
    r.source = source;
    r.output = output;
    // A constant creation time lets the tests compare whole packages byte for byte.
    r.fields.created_at = "2024-05-01T12:00:00Z";
    r.fields.preserve = {"config"};
    // No release in these tests ships this file, so its presence in a manifest shows that given
    // entries are kept beside the computed ones.
    r.fields.delete_paths = {"old/tool.exe"};
    r.previous = std::move(previous);
    std::ostringstream quiet;
    ProgressMeter progress(quiet, false);
    return build_package(r, progress);
  }

  TempDir temp_;
};

TEST_F(PackPreviousTest, FolderAndPackageOfThePreviousReleaseGiveTheSameDeleteListAndBytes) {
  // The package of 1.0.0 is built with no previous release, and then serves as one itself in the
  // third case.
  auto full_v1 = build(v1(), out("full-1.0.0.zip"), {});
  ASSERT_TRUE(full_v1) << full_v1.error().message;
  const struct {
    const char* name;
    std::filesystem::path previous;
  } cases[] = {{"folder", v1()}, {"folder again", v1()}, {"full package", full_v1->package}};
  std::optional<std::string> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case, taken from its address in the array, gives each build its own output,
    // so the stored bytes are compared with a newly written package.
    const std::filesystem::path output = out("full-2.0.0-" + std::to_string(&c - cases) + ".zip");
    auto built = build(v2(), output, {c.previous});
    ASSERT_TRUE(built) << built.error().message;
    // The given entry joins the dropped files, in path-key order; the preserved folder's file
    // and the file renamed in case stay.
    EXPECT_EQ(built->manifest.delete_paths, (Paths{"lib/libmid.so", "lib/m119.dll", "old/tool.exe"}));
    // A previous release only adds to the delete list. Unlike a base, it does not turn the package
    // into a delta.
    EXPECT_EQ(built->manifest.format_version, FULL_FORMAT_VERSION);
    // The agent installed from 1.0.0 reads the list back and accepts it.
    auto candidate = read_package_manifest(output);
    ASSERT_TRUE(candidate) << candidate.error().message;
    // The list is read from the written package here, not from the builder's result, so it is
    // known to survive the round trip.
    EXPECT_EQ(candidate->manifest.delete_paths, built->manifest.delete_paths);
    EXPECT_TRUE(validate_manifest(candidate->manifest, testing::installed_marker("1.0.0")));
    auto bytes = read_file(output);
    ASSERT_TRUE(bytes);
    if (first) {
      EXPECT_TRUE(*bytes == *first);
    } else {
      first = *bytes;
    }
  }
}

// An app that skipped 1.0.0 still loses what 0.9.0 shipped and 2.0.0 does not, whichever
// order the releases are given in.
TEST_F(PackPreviousTest, EachPreviousReleaseAddsTheFilesItHadToOneList) {
  // 0.9.0 and 1.0.0 overlap in m119.dll, while ancient.dll is only in the first and libmid.so only
  // in the second. The merged list must name the shared file once although its content differs
  // between the releases, since only paths count.
  const std::filesystem::path v0 = temp_ / "v0";
  write_release(v0, "0.9.0");
  write_text(v0 / "lib" / "m119.dll", "m119 of 0.9.0");
  write_text(v0 / "lib" / "ancient.dll", "ancient");
  auto forwards = build(v2(), out("forwards.zip"), {v0, v1()});
  ASSERT_TRUE(forwards) << forwards.error().message;
  EXPECT_EQ(forwards->manifest.delete_paths,
            (Paths{"lib/ancient.dll", "lib/libmid.so", "lib/m119.dll", "old/tool.exe"}));
  auto backwards = build(v2(), out("backwards.zip"), {v1(), v0});
  ASSERT_TRUE(backwards) << backwards.error().message;
  auto a = read_file(forwards->package);
  auto b = read_file(backwards->package);
  ASSERT_TRUE(a && b);
  // Equal bytes go further than equal lists: nothing in the package may record the order in which
  // the previous releases were given.
  EXPECT_TRUE(*a == *b);
}

TEST_F(PackPreviousTest, PreviousReleasesThatCannotServeAreRefused) {
  const std::filesystem::path newer = temp_ / "v3";
  // This release is complete and of the right product, so its version is the only reason to refuse
  // it.
  write_release(newer, "3.0.0");
  const std::filesystem::path other = temp_ / "other";
  write_release(other, "1.0.0");
  std::string marker = AppFixture::marker_json("1.0.0");
  marker.replace(marker.find("brisvane-windows"), 16, "another-product");
  // This overwrites the marker from write_release; the version stays 1.0.0, which leaves the
  // product name as the only difference.
  write_text(other / "app-product.json", marker);
  const std::filesystem::path unmarked = temp_ / "unmarked";
  write_text(unmarked / "readme.txt", "no marker here");

  const struct {
    const char* name;
    std::filesystem::path previous;
    std::string message;
  } cases[] = {
      {"missing", temp_ / "nowhere",
       "the previous release " + path_to_text(temp_ / "nowhere") + " is neither a folder nor a package"},
      {"without a marker", unmarked, "the previous release " + path_to_text(unmarked) + ": "},
      {"another product", other, "the package belongs to a different product"},
      {"a newer version", newer, "refusing to downgrade from 3.0.0 to 2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(v2(), out("refused.zip"), {c.previous});
    ASSERT_FALSE(built);
    // Only the start is compared, because the message for the folder without a marker goes on
    // after the colon with the underlying error.
    EXPECT_TRUE(built.error().message.starts_with(c.message)) << built.error().message;
    EXPECT_FALSE(path_exists(out("refused.zip")));
  }

  // The same v1 folder would serve as either a base or a previous release, so the refusal can only
  // come from giving both. The request is built by hand because the fixture's build() has no way
  // to set a base.
  BuildRequest both;
  both.source = v2();
  both.output = out("refused.zip");
  both.base = BaseSource{v1(), std::nullopt};
  both.previous = {v1()};
  std::ostringstream quiet;
  ProgressMeter progress(quiet, false);
  auto built = build_package(both, progress);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, BASE_AND_PREVIOUS);
}

}  // namespace
}  // namespace brisvane
