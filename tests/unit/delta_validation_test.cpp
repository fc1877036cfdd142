// The rules of delta manifests, in the order they apply, on top of those of every manifest.
#include <gtest/gtest.h>

#include <functional>

#include "intake/manifest_validation.h"
#include "support/package_builder.h"

namespace brisvane {
namespace {

using testing::installed_marker;

// A delta from 1.0.0 to 2.0.0 of the fixture app with a data file: the data file unchanged,
// the launcher patched, the entry and the agent carried whole.
UpdateManifest delta_manifest() {
  // The order matters here: data.pak is appended last, so files.back() below is its inventory
  // entry, while files.front() is the launcher, which the expected messages name as Brisvane
  // Windows.exe.
  std::vector<testing::PackageFile> files = testing::default_payload("2.0.0");
  files.push_back({"data.pak", "data"});
  UpdateManifest m = testing::make_manifest("2.0.0", files);
  m.format_version = DELTA_FORMAT_VERSION;
  // The base version equals the 1.0.0 of the installed marker that the test passes in, so the
  // unchanged manifest passes and each case has to break something itself.
  m.base = DeltaBase{"1.0.0", 7};
  // The unchanged entry takes its base digest from the inventory, because an unchanged file must
  // keep its SHA-256. The patched entry may have any well-formed digest, here 64 times c.
  m.delta = {{"data.pak", "unchanged", m.files.back().sha256, std::nullopt},
             {m.files.front().path, "patched", std::string(64, 'c'), "patches/0"}};
  return m;
}

// Each case changes one thing in a fresh valid manifest and compares the whole message, which also
// shows which rule answered first. The path ../x, for example, is missing from the inventory too,
// yet it must be reported as unsafe.
TEST(DeltaValidationTest, RulesAndTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> change;
    std::optional<std::string> expected;  // nothing: accepted
  };
  const Case cases[] = {
      {"valid", [](UpdateManifest&) {}, std::nullopt},
      {"format 2 before a product mismatch is read as a delta", [](UpdateManifest& m) { m.product = "other"; },
       "the package belongs to a different product"},
      {"no base", [](UpdateManifest& m) { m.base.reset(); }, "a delta package must name the build it applies to"},
      {"another base version", [](UpdateManifest& m) { m.base->version = "1.1.0"; },
       "this delta package applies to 1.1.0 but 1.0.0 is installed: a full package is needed"},
      {"base version written differently", [](UpdateManifest& m) { m.base->version = "1.0"; }, std::nullopt},
      {"unsafe delta path", [](UpdateManifest& m) { m.delta[0].path = "../x"; }, "unsafe relative path: ../x"},
      {"not in the inventory", [](UpdateManifest& m) { m.delta[0].path = "other.dll"; },
       "delta entry is not in the file inventory: other.dll"},
      {"twice, in another letter case",
       [](UpdateManifest& m) {
         // The copy becomes DATA.PAK and is appended after data.pak, so the two differ only in
         // letter case and the message names the later one.
         DeltaFile again = m.delta[0];
         for (char& c : again.path) c = static_cast<char>(std::toupper(c));
         m.delta.push_back(again);
       },
       "duplicate delta entry: DATA.PAK"},
      {"the agent not whole",
       [](UpdateManifest& m) { m.delta[1].path = "brisvane-updater.exe"; },
       "a delta package carries the update agent whole"},
      {"invalid base digest", [](UpdateManifest& m) { m.delta[1].base_sha256 = "xyz"; },
       "invalid base SHA-256 for Brisvane Windows.exe"},
      {"unchanged with a patch", [](UpdateManifest& m) { m.delta[0].patch = "patches/1"; },
       "an unchanged file has no patch: data.pak"},
      {"unchanged with another digest", [](UpdateManifest& m) { m.delta[0].base_sha256 = std::string(64, 'd'); },
       "an unchanged file must keep its SHA-256: data.pak"},
      {"a preserved file",
       [](UpdateManifest& m) { m.preserve = {"Data.pak"}; },
       "a delta package carries a preserved file whole: data.pak"},
      {"patched without a patch", [](UpdateManifest& m) { m.delta[1].patch.reset(); },
       "a patched file needs its patch: Brisvane Windows.exe"},
      {"unsafe patch", [](UpdateManifest& m) { m.delta[1].patch = "/etc/passwd"; },
       "unsafe relative path: /etc/passwd"},
      {"patch on a payload file", [](UpdateManifest& m) { m.delta[1].patch = "app/ENTRY.exe"; },
       "the patch of Brisvane Windows.exe is a payload file: app/ENTRY.exe"},
      {"one patch for two files",
       [](UpdateManifest& m) {
         // Entry 0 turns into a patched one with a well-formed digest, so the rules for unchanged
         // files no longer apply to it and sharing patches/0 with entry 1 is all that is left to
         // refuse.
         m.delta[0] = DeltaFile{m.delta[0].path, "patched", std::string(64, 'e'), "patches/0"};
       },
       "duplicate patch: patches/0"},
      {"unknown source", [](UpdateManifest& m) { m.delta[1].source = "copied"; },
       "unknown delta source for Brisvane Windows.exe: copied"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one change cannot leak into the next case.
    UpdateManifest manifest = delta_manifest();
    c.change(manifest);
    Status result = validate_manifest(manifest, installed_marker("1.0.0"));
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      // Stops the whole test when a bad manifest is accepted, since there is then no error to read
      // a message from.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, *c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace brisvane
