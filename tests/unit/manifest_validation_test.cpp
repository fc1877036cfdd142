// Manifest validation against the installed marker, rule by rule in the order they apply.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "intake/manifest_validation.h"
#include "support/package_builder.h"

namespace brisvane {
namespace {

using testing::installed_marker;

// Appends a file with a size of one byte and a well-formed digest, so that the path is the one
// thing that can be refused. Adding at the end keeps the launcher at index 0 and app/entry.exe at
// index 1, which other cases rely on.
void add_file(UpdateManifest& m, const std::string& path) {
  m.files.push_back(ManifestFile{path, 1, std::string(64, 'a')});
}

// The limit is written out, 2^40 bytes, so a change of the limit in the message makes the cases
// that use this text fail.
const std::string kTooLarge = "the package declares more than 1099511627776 bytes of files";

// Gives the first file what the others leave of MAX_DECLARED_BYTES, plus `beyond`.
void fill_to_limit(UpdateManifest& m, std::uint64_t beyond) {
  // The sum starts at index 1 because file 0 gets the remainder. If the others hold 10 and 20
  // bytes, file 0 gets the limit less 30: the total is exactly the limit with `beyond` 0 and one
  // byte over with 1. The manifest needs at least one file.
  std::uint64_t others = 0;
  for (std::size_t i = 1; i < m.files.size(); ++i) others += m.files[i].size;
  m.files[0].size = MAX_DECLARED_BYTES - others + beyond;
}

// Each case makes one change to a manifest and marker that are valid together, then compares the
// whole message. A case that breaks two rules at once pins which of them is checked first.
TEST(ManifestValidationTest, RulesAndTheirMessages) {
  struct Case {
    const char* name;
    // Gets both sides by reference, since some rules depend on the manifest alone and others on
    // how it compares with the installed marker.
    std::function<void(UpdateManifest&, ProductMarker&)> change;
    std::optional<std::string> expected;  // nothing: accepted
  };
  const Case cases[] = {
      {"valid", [](auto&, auto&) {}, std::nullopt},
      {"format 3 before a product mismatch",
       [](UpdateManifest& m, auto&) {
         // Both the format and the product are wrong, and the format is reported. In an unknown
         // format the other fields could mean something else, so it has to be settled first.
         m.format_version = 3;
         m.product = "other";
       },
       "unsupported update format: 3"},
      {"product", [](UpdateManifest& m, auto&) { m.product = "Brisvane-windows"; },
       "the package belongs to a different product"},
      {"channel", [](UpdateManifest& m, auto&) { m.channel = "beta"; },
       "the package belongs to a different release channel"},
      {"arch", [](UpdateManifest& m, auto&) { m.arch = "arm64"; },
       "the package architecture does not match this app"},
      {"amd64 marker with x64 package", [](auto&, ProductMarker& k) { k.arch = "amd64"; },
       std::nullopt},
      {"downgrade",
       [](UpdateManifest& m, ProductMarker& k) {
         // Version parts compare as numbers: 10 is above 9, so this is a downgrade. Compared as
         // text, "1.9.9" would come after "1.10.0" and the package would pass.
         k.version = "1.10.0";
         m.version = "1.9.9";
       },
       "refusing to downgrade from 1.10.0 to 1.9.9"},
      {"equal versions written differently",
       [](UpdateManifest& m, ProductMarker& k) {
         // A missing part counts as zero, so 1.2 equals 1.2.0. Equal versions are accepted, which
         // lets the installed version be installed again.
         k.version = "1.2";
         m.version = "1.2.0";
       },
       std::nullopt},
      {"empty payload root", [](UpdateManifest& m, auto&) { m.payload_root = ""; },
       "unsafe relative path: "},
      {"payload root folder", [](UpdateManifest& m, auto&) { m.payload_root = "payload"; },
       std::nullopt},
      {"dot entry exe", [](UpdateManifest& m, auto&) { m.entry_exe = "."; },
       "unsafe relative path: ."},
      {"unsafe updater", [](UpdateManifest& m, auto&) { m.updater_exe = "../agent.exe"; },
       "unsafe relative path: ../agent.exe"},
      {"launcher in other letter case",
       [](UpdateManifest& m, auto&) {
         // The name changes in the inventory as well, so the file is still found there and the
         // comparison with the installed launcher decides. That comparison ignores letter case.
         m.launcher_exe = "brisvane windows.EXE";
         m.files[0].path = "brisvane windows.EXE";
       },
       std::nullopt},
      {"launcher moved",
       [](UpdateManifest& m, auto&) {
         // The file name is the same but its folder is not, and the whole path has to stay. The
         // inventory follows the move, so the missing-file rule cannot be what refuses it.
         m.launcher_exe = "bin/Brisvane Windows.exe";
         m.files[0].path = "bin/Brisvane Windows.exe";
       },
       "the primary executable name must remain stable so existing shortcuts keep working"},
      {"empty inventory", [](UpdateManifest& m, auto&) { m.files.clear(); },
       "the update file inventory is empty"},
      {"unsafe file", [](UpdateManifest& m, auto&) { add_file(m, "a/../../b.dll"); },
       "unsafe relative path: a/../../b.dll"},
      {"protected file", [](UpdateManifest& m, auto&) { add_file(m, "updata/seed.zip"); },
       "the update package cannot write protected path: updata/seed.zip"},
      {"protected in other case", [](UpdateManifest& m, auto&) { add_file(m, "UPDATA\\x"); },
       "the update package cannot write protected path: UPDATA\\x"},
      {"inbox folder itself", [](UpdateManifest& m, auto&) { add_file(m, "./Updata/"); },
       "the update package cannot write protected path: ./Updata/"},
      {"similar name is fine", [](UpdateManifest& m, auto&) { add_file(m, "updata2/x"); },
       std::nullopt},
      {"duplicate by key names the second",
       [](UpdateManifest& m, auto&) {
         // Both spellings give the same key. The message names the later file, in the spelling of
         // the manifest and not as its key.
         add_file(m, "App.exe");
         add_file(m, "app.EXE");
       },
       "duplicate update file: app.EXE"},
      {"duplicate with other separators",
       [](UpdateManifest& m, auto&) { add_file(m, "app\\entry.exe"); },
       "duplicate update file: app\\entry.exe"},
      {"a file declaring 2^62 bytes", [](UpdateManifest& m, auto&) { m.files[1].size = std::uint64_t{1} << 62; },
       kTooLarge},
      {"files adding up to exactly the limit", [](UpdateManifest& m, auto&) { fill_to_limit(m, 0); },
       std::nullopt},
      {"files adding up to one byte more", [](UpdateManifest& m, auto&) { fill_to_limit(m, 1); }, kTooLarge},
      {"two sizes whose sum wraps to zero",
       [](UpdateManifest& m, auto&) {
         // 2^63 + 2^63 is 2^64, which wraps to 0 in 64 bits. A check made on the finished sum
         // would see a tiny total and accept it, so the limit must hold while adding.
         m.files[0].size = std::uint64_t{1} << 63;
         m.files[1].size = std::uint64_t{1} << 63;
       },
       kTooLarge},
      {"many files below the limit each, above it together",
       [](UpdateManifest& m, auto&) {
         // Two such files would add up to exactly the limit and pass; the third takes the total to
         // one and a half times the limit.
         for (ManifestFile& file : m.files) file.size = MAX_DECLARED_BYTES / 2;
       },
       kTooLarge},
      {"upper-case digest", [](UpdateManifest& m, auto&) { m.files[0].sha256 = std::string(64, 'F'); },
       std::nullopt},
      {"short digest", [](UpdateManifest& m, auto&) { m.files[1].sha256 = std::string(63, 'a'); },
       "invalid SHA-256 for app/entry.exe"},
      {"digest with trailing space",
       [](UpdateManifest& m, auto&) { m.files[1].sha256 = std::string(64, 'a') + " "; },
       "invalid SHA-256 for app/entry.exe"},
      {"agent missing from inventory", [](UpdateManifest& m, auto&) { m.files.pop_back(); },
       "the file inventory must contain the primary executable and update agent"},
      {"entry found through its key", [](UpdateManifest& m, auto&) { m.entry_exe = "APP\\Entry.exe"; },
       std::nullopt},
      {"unsafe preserve", [](UpdateManifest& m, auto&) { m.preserve = {"data", "C:/x"}; },
       "unsafe relative path: C:/x"},
      {"preserve of the inbox is allowed", [](UpdateManifest& m, auto&) { m.preserve = {"updata"}; },
       std::nullopt},
      {"file where a preserved file's folder belongs",
       [](UpdateManifest& m, auto&) {
         // On disk "cfg" would have to be a file for the update and a folder for the preserved
         // user.ini at the same time.
         add_file(m, "cfg");
         m.preserve = {"cfg/user.ini"};
       },
       "file path is an ancestor of a preserved path: cfg"},
      {"file above a deep preserved path in other letter case",
       [](UpdateManifest& m, auto&) {
         // Letter case and backslashes are folded before comparing, so Cfg\Sub is found above
         // CFG/sub/user.ini. The unrelated "logs" comes first, so looking at the first preserved
         // path is not enough.
         add_file(m, "Cfg\\Sub");
         m.preserve = {"logs", "CFG/sub/user.ini"};
       },
       "file path is an ancestor of a preserved path: Cfg\\Sub"},
      {"file inside a preserved folder above a deeper preserved path",
       [](UpdateManifest& m, auto&) {
         // Lying inside the preserved folder "a" does not excuse the file: "a/b" still stands
         // where the folder of "a/b/c" belongs.
         add_file(m, "a/b");
         m.preserve = {"a", "a/b/c"};
       },
       "file path is an ancestor of a preserved path: a/b"},
      {"file that is itself preserved and holds another preserved path",
       [](UpdateManifest& m, auto&) {
         add_file(m, "cfg");
         m.preserve = {"cfg", "cfg/user.ini"};
       },
       "file path is an ancestor of a preserved path: cfg"},
      {"a later file above a preserved path is named",
       [](UpdateManifest& m, auto&) {
         // The first three files lie beside, at and below preserved paths, which is allowed. The
         // last one, "cfg2", stands above "cfg2/x", so the check must go on to the end of the
         // inventory.
         add_file(m, "cfg/other.ini");
         add_file(m, "cfg/user.ini");
         add_file(m, "data/a.json");
         add_file(m, "cfg2");
         m.preserve = {"cfg/user.ini", "data", "cfg2/x"};
       },
       "file path is an ancestor of a preserved path: cfg2"},
      {"files beside, below and at preserved paths",
       [](UpdateManifest& m, auto&) {
         // The accepted neighbours: a sibling, the preserved path itself in other letter case, a
         // file deep inside a preserved folder, and "database.db", which merely begins with the
         // letters of "data".
         add_file(m, "cfg/other.ini");
         add_file(m, "CFG/User.ini");
         add_file(m, "data/sub/a.json");
         add_file(m, "database.db");
         m.preserve = {"cfg/user.ini", "data"};
       },
       std::nullopt},
      {"preserve the marker",
       [](UpdateManifest& m, auto&) { m.preserve = {"data", "App-Product.json"}; },
       "preserved path covers a file the update must install: app-product.json"},
      {"preserve the launcher", [](UpdateManifest& m, auto&) { m.preserve = {"brisvane windows.exe"}; },
       "preserved path covers a file the update must install: Brisvane Windows.exe"},
      {"preserve the folder of the entry", [](UpdateManifest& m, auto&) { m.preserve = {"APP"}; },
       "preserved path covers a file the update must install: app/entry.exe"},
      {"preserve the updater", [](UpdateManifest& m, auto&) { m.preserve = {"brisvane-updater.exe"}; },
       "preserved path covers a file the update must install: brisvane-updater.exe"},
      {"preserve beside the programs", [](UpdateManifest& m, auto&) { m.preserve = {"app/data", "app-product"}; },
       std::nullopt},
      {"unsafe delete", [](UpdateManifest& m, auto&) { m.delete_paths = {"/etc"}; },
       "unsafe relative path: /etc"},
      {"delete the inbox", [](UpdateManifest& m, auto&) { m.delete_paths = {"updata"}; },
       "the update package cannot delete protected path: updata"},
      {"delete inside the inbox", [](UpdateManifest& m, auto&) { m.delete_paths = {"Updata/a.zip"}; },
       "the update package cannot delete protected path: Updata/a.zip"},
      {"delete a folder holding a new file",
       [](UpdateManifest& m, auto&) {
         add_file(m, "plugins/a.dll");
         m.delete_paths = {"plugins"};
       },
       "delete path overlaps a new file: plugins"},
      {"delete a new file itself", [](UpdateManifest& m, auto&) { m.delete_paths = {"APP/ENTRY.EXE"}; },
       "delete path overlaps a new file: APP/ENTRY.EXE"},
      {"delete below a new file of that name",
       [](UpdateManifest& m, auto&) {
         // The new file takes the name of a former folder. Delete paths are refused when they
         // cover a new file, not when a new file's path lies above them.
         add_file(m, "plugins");
         m.delete_paths = {"plugins/old.dll"};
       },
       std::nullopt},
      {"delete a sibling that sorts between",
       [](UpdateManifest& m, auto&) {
         // '-' sorts before '/', so the keys run "plugins-", "plugins-old", "plugins/a.dll". The
         // key after the delete path begins with the same letters but is not inside it; a search
         // in sorted keys has to check for the '/' as well.
         add_file(m, "plugins/a.dll");
         add_file(m, "plugins-old");
         m.delete_paths = {"plugins-"};
       },
       std::nullopt},
      {"delete inside a preserved folder",
       [](UpdateManifest& m, auto&) {
         // Preserved paths are guarded in both directions: deleting something inside one is
         // refused here, and deleting a folder above one in the next case.
         m.preserve = {"data"};
         m.delete_paths = {"data/cache"};
       },
       "delete path overlaps a preserved path: data/cache"},
      {"delete a folder holding a preserved path",
       [](UpdateManifest& m, auto&) {
         m.preserve = {"data/cache"};
         m.delete_paths = {"data"};
       },
       "delete path overlaps a preserved path: data"},
      {"delete a similar name",
       [](UpdateManifest& m, auto&) {
         m.preserve = {"data"};
         m.delete_paths = {"data2"};
       },
       std::nullopt},
      {"delete a preserved path in other letter case",
       [](UpdateManifest& m, auto&) {
         m.preserve = {"logs", "Data\\Cache"};
         m.delete_paths = {"old", "data/cache"};
       },
       "delete path overlaps a preserved path: data/cache"},
      {"delete beside deep preserved paths",
       [](UpdateManifest& m, auto&) {
         // Near misses for a search by path parts. "a/b/c/e" shares the folder "a/b/c" with the
         // preserved "a/b/c/d" but neither holds the other, and "b" matches a part in the middle
         // of a path, not its start.
         m.preserve = {"a/b/c/d", "a/bc", "a/b/cd"};
         m.delete_paths = {"a/b/c2", "a/b/x/c", "a/b/c/e", "b"};
       },
       std::nullopt},
      {"delete deep inside a preserved folder",
       [](UpdateManifest& m, auto&) {
         // The preserved folder "a/b" is three levels above "a/b/c/d/e", so trying just the direct
         // parent "a/b/c/d" would miss it.
         m.preserve = {"a/b/cd", "a/b"};
         m.delete_paths = {"a/c", "a/b/c/d/e"};
       },
       "delete path overlaps a preserved path: a/b/c/d/e"},
      {"delete a folder above a deep preserved path",
       [](UpdateManifest& m, auto&) {
         // The reverse: the preserved path lies two levels below the delete path. "a/b/c2" is
         // harmless and comes first, so the message must name the second delete path.
         m.preserve = {"x", "a/b/c/d"};
         m.delete_paths = {"a/b/c2", "a/b"};
       },
       "delete path overlaps a preserved path: a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Manifest and marker are made anew for each case, so no change carries over into the next.
    UpdateManifest manifest =
        testing::make_manifest("1.0.0", testing::default_payload("1.0.0"));
    ProductMarker marker = installed_marker();
    c.change(manifest, marker);
    Status result = validate_manifest(manifest, marker);
    if (c.expected) {
      // A case accepted by mistake has no error to read, so the test stops here instead of
      // comparing messages.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.expected);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
  }
}

// Every delete rule meets every preserve rule: with many of each this must stay far from
// the time of comparing each pair.
TEST(ManifestValidationTest, ManyDeleteAndPreservePathsAreCheckedQuickly) {
  UpdateManifest manifest = testing::make_manifest("1.0.0", testing::default_payload("1.0.0"));
  // Comparing each pair would take 60000 * 60000, or 3.6 billion, comparisons.
  constexpr int COUNT = 60000;
  for (int i = 0; i < COUNT; ++i) {
    // None of the paths made in this loop overlap, so there is no early refusal to cut the work
    // short.
    manifest.preserve.push_back("keep/" + std::to_string(i) + "/settings.ini");
    manifest.delete_paths.push_back("old/" + std::to_string(i) + ".dll");
  }
  // The single overlap, appended last: "keep/59999" is the folder of "keep/59999/settings.ini".
  // Finding it shows that the quick check still checks everything before it.
  manifest.delete_paths.push_back("keep/" + std::to_string(COUNT - 1));
  // A steady clock does not jump when the system time is set, so the measured time is real.
  const auto start = std::chrono::steady_clock::now();
  Status result = validate_manifest(manifest, installed_marker());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "delete path overlaps a preserved path: keep/" + std::to_string(COUNT - 1));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A key covers itself and whatever follows it after a '/'. "bin" covers "bin/x.dll" but not
// "binaries", whose next character is 'a', and a path inside a folder does not cover the folder.
// The inbox keys follow the same rule.
TEST(ManifestValidationTest, KeyCovering) {
  EXPECT_TRUE(key_covers("bin", "bin"));
  EXPECT_TRUE(key_covers("bin", "bin/x.dll"));
  EXPECT_FALSE(key_covers("bin", "binaries"));
  EXPECT_FALSE(key_covers("bin/x", "bin"));
  EXPECT_TRUE(is_protected_key("updata"));
  EXPECT_TRUE(is_protected_key("updata/a"));
  EXPECT_FALSE(is_protected_key("updata2"));
}

}  // namespace
}  // namespace brisvane
