// Reading and checking the app marker of an app root.
#include <gtest/gtest.h>

#include <functional>

#include "intake/app_marker.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/app_fixture.h"

namespace brisvane {
namespace {

using testing::AppFixture;
using testing::write_text;

// Checks how read_app_marker judges the app-product.json of an app root, and in what order its
// checks fire. The tests work on a fresh AppFixture, spoil its marker text or the files the marker
// names, and compare the whole error message, so wording and order are both pinned. The helper
// here makes a marker with one field changed by splicing raw JSON text, which means string values
// must be passed with their own quotes. The key has to be present, with exactly one space after
// its colon.
std::string marker_with(const std::string& key, const std::string& json_value) {
  std::string marker = AppFixture::marker_json("1.0.0");
  auto at = marker.find("\"" + key + "\": ");
  // The 4 counts the two quotes, the colon and the space: for formatVersion, 13 characters long,
  // the value starts 17 characters after the opening quote. The old value ends at the first comma
  // or line break, so it must not contain a comma itself.
  auto end = marker.find_first_of(",\n", at + key.size() + 4);
  if (marker[end] == '\n' && marker[end - 1] == ',') --end;
  return marker.substr(0, at + key.size() + 4) + json_value + marker.substr(end);
}

TEST(AppMarkerTest, AcceptsTheInstalledMarker) {
  AppFixture app;
  auto marker = read_app_marker(app.root());
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(marker->version, "1.0.0");
  EXPECT_EQ(marker->launcher_exe, "Brisvane Windows.exe");
}

// Several cases carry two faults at once; the expected message tells which check has to come
// first, for instance the format before the existence of the launcher.
TEST(AppMarkerTest, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::string marker;
    // Runs after the marker is written, to change the files around it; nullptr leaves the app root
    // as the fixture made it.
    std::function<void(const AppFixture&)> prepare;
    std::string expected;
  };
  // The returned closure keeps only the pointer, which is enough because callers pass string
  // literals. A failed ASSERT inside it leaves the closure, not the test.
  auto remove = [](const char* file) {
    return [file](const AppFixture& app) { ASSERT_TRUE(delete_file(app.root() / file)); };
  };
  // The last case is 120 characters of JSON, so its error points at the closing brace, where the
  // parser knows that the field never came.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + AppFixture::marker_json("1.0.0"), nullptr,
       "expected value at line 1 column 1"},
      {"format 2", marker_with("formatVersion", "2"), nullptr, "unsupported app marker format: 2"},
      {"format 2 wins over a missing launcher", marker_with("formatVersion", "2"),
       remove("Brisvane Windows.exe"), "unsupported app marker format: 2"},
      {"unsafe launcher", marker_with("launcherExe", "\"..\\\\Brisvane Windows.exe\""), nullptr,
       "unsafe relative path: ..\\Brisvane Windows.exe"},
      {"unsafe entry before launcher", marker_with("entryExe", "\"C:\\\\x.exe\""), nullptr,
       "unsafe relative path: C:\\x.exe"},
      {"launcher is a folder", marker_with("launcherExe", "\"app\""), nullptr,
       "app marker points to a missing launcher"},
      {"launcher and agent missing: launcher wins", AppFixture::marker_json("1.0.0"),
       [](const AppFixture& app) {
         ASSERT_TRUE(delete_file(app.root() / "Brisvane Windows.exe"));
         ASSERT_TRUE(delete_file(app.root() / "brisvane-updater.exe"));
       },
       "app marker points to a missing launcher"},
      {"agent missing", AppFixture::marker_json("1.0.0"), remove("brisvane-updater.exe"),
       "app marker points to a missing app entry or update agent"},
      {"entry missing", AppFixture::marker_json("1.0.0"), remove("app/entry.exe"),
       "app marker points to a missing app entry or update agent"},
      {"arm64", AppFixture::marker_json("1.0.0", "arm64"), nullptr,
       "the installed app architecture does not match this update agent"},
      {"x86", AppFixture::marker_json("1.0.0", "x86"), nullptr,
       "the installed app architecture does not match this update agent"},
      {"empty arch", AppFixture::marker_json("1.0.0", ""), nullptr,
       "the installed app architecture does not match this update agent"},
      {"missing key", "{\"formatVersion\": 1, \"product\": \"p\", \"channel\": \"c\", "
                      "\"arch\": \"x64\", \"version\": \"1\", \"entryExe\": \"a\", "
                      "\"launcherExe\": \"b\"}",
       nullptr, "missing field `updaterExe` at line 1 column 120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so files deleted by one case are back for the next.
    AppFixture app;
    write_text(app.root() / "app-product.json", c.marker);
    if (c.prepare) c.prepare(app);
    auto marker = read_app_marker(app.root());
    ASSERT_FALSE(marker);
    EXPECT_EQ(marker.error().message, c.expected);
  }
}

TEST(AppMarkerTest, AcceptsEveryX64SpellingAndUnknownKeys) {
  for (const char* arch : {"x64", "X64", "amd64", "x86_64", "AMD64"}) {
    SCOPED_TRACE(arch);
    AppFixture app;
    std::string marker = AppFixture::marker_json("1.0.0", arch);
    // Position 1 is just behind the opening brace. The nested object and array show that an
    // unknown key may hold more than a plain value.
    marker.insert(1, "\"displayName\": {\"zh\": [1, 2]},");
    write_text(app.root() / "app-product.json", marker);
    EXPECT_TRUE(read_app_marker(app.root()));
  }
}

TEST(AppMarkerTest, UnreadableMarkers) {
  AppFixture app;
  std::filesystem::path path = app.root() / "app-product.json";
  ASSERT_TRUE(delete_file(path));
  // Code 2 is "file not found" on both Windows and Linux.
  EXPECT_EQ(read_app_marker(app.root()).error().message,
            "cannot read " + path_to_text(path) + ": " + system_error_text(2));
  // The byte 0xFF never occurs in UTF-8, so this fails as a read error before any missing field is
  // reported.
  write_text(path, "{\"product\": \"\xff\"}");
  EXPECT_EQ(read_app_marker(app.root()).error().message,
            "cannot read " + path_to_text(path) + ": stream did not contain valid UTF-8");
}

TEST(AppMarkerTest, MarkerOverTheSizeLimitIsRefusedUnread) {
  AppFixture app;
  std::filesystem::path path = app.root() / "app-product.json";
  const std::string marker = AppFixture::marker_json("1.0.0");
  // Trailing white space keeps the JSON valid at any size.
  write_text(path, marker + std::string(APP_MARKER_MAX_BYTES - marker.size(), ' '));
  auto at_limit = read_app_marker(app.root());
  EXPECT_TRUE(at_limit) << at_limit.error().message;
  // One byte past the limit, 1048577 in all. The JSON is still valid, so only the size can cause
  // the refusal.
  write_text(path, marker + std::string(APP_MARKER_MAX_BYTES - marker.size() + 1, ' '));
  EXPECT_EQ(read_app_marker(app.root()).error().message,
            "cannot read " + path_to_text(path) + ": the file is larger than 1048576 bytes");
}

}  // namespace
}  // namespace brisvane
