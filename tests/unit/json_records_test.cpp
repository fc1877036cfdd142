// Tests of the five JSON records: keys, types, defaults, array form, and the writers' round trips.
#include "records/json_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane {
namespace {

using KeyValue = std::pair<std::string_view, std::string_view>;

// The keys of a complete manifest in table order, with their JSON values.
const std::vector<KeyValue> FULL_MANIFEST = {
    {"formatVersion", "1"},
    {"product", "\"brisvane\""},
    {"channel", "\"stable\""},
    {"arch", "\"x64\""},
    {"version", "\"3.1.0\""},
    {"buildId", "42"},
    {"createdAt", "\"2024-05-01\""},
    {"minUpdaterVersion", "4"},
    {"payloadRoot", "\"payload\""},
    {"entryExe", "\"app.exe\""},
    {"launcherExe", "\"launcher.exe\""},
    {"updaterExe", "\"brisvane-updater.exe\""},
    {"preserve", "[\"data\"]"},
    {"delete", "[\"old.dll\"]"},
    {"files", "[{\"path\":\"app.exe\",\"size\":10,\"sha256\":\"ab\"}]"},
};

// Compact manifest text: FULL_MANIFEST with `changed` values replaced (an empty value drops the
// key) and `added` pairs appended.
std::string manifest_text(const std::vector<KeyValue>& changed = {}, const std::vector<KeyValue>& added = {}) {
  // The opening brace is already in the text, so a size above 1 means a pair has been written and
  // the next one needs a comma. This holds even when the first key, formatVersion, is the one
  // dropped.
  std::string text = "{";
  const auto append = [&text](std::string_view key, std::string_view value) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += key;
    text += "\":";
    text += value;
  };
  for (const auto& [key, value] : FULL_MANIFEST) {
    std::string_view chosen = value;
    // If a key is listed twice in changed, the later value wins. A key that is not in
    // FULL_MANIFEST matches nothing here and is silently ignored, so new keys have to go through
    // added.
    for (const auto& [changed_key, changed_value] : changed) {
      if (changed_key == key) chosen = changed_value;
    }
    // Only a view with no characters drops the key. A JSON empty string still has its two quotes,
    // so it would be written as a value.
    if (!chosen.empty()) append(key, chosen);
  }
  // These pairs are not compared with the table, which lets a test repeat a known key: adding
  // files gives a text with two files keys.
  for (const auto& [key, value] : added) append(key, value);
  return text + "}";
}

// The record that manifest_text() with no arguments must parse to. FULL_MANIFEST and this function
// hold the same values in two forms, so a change to one needs the same change in the other. The
// column numbers expected further down also depend on the lengths of those values.
UpdateManifest full_manifest() {
  return UpdateManifest{
      .format_version = 1,
      .product = "brisvane",
      .channel = "stable",
      .arch = "x64",
      .version = "3.1.0",
      .build_id = 42,
      .created_at = "2024-05-01",
      .min_updater_version = 4,
      .payload_root = "payload",
      .entry_exe = "app.exe",
      .launcher_exe = "launcher.exe",
      .updater_exe = "brisvane-updater.exe",
      .preserve = {"data"},
      .delete_paths = {"old.dll"},
      .files = {{"app.exe", 10, "ab"}},
      .base = std::nullopt,
      .delta = {},
  };
}

// A format 2 manifest whose three files cover three situations: app.exe has a delta entry without
// a patch path, data.pak has one with a patch path, and new.dll has no delta entry at all. The
// base version 3.0.0 differs from the manifest's own 3.1.0, which a later test relies on to find
// the base's version key in the text.
UpdateManifest delta_manifest() {
  UpdateManifest manifest = full_manifest();
  manifest.format_version = DELTA_FORMAT_VERSION;
  manifest.files = {{"app.exe", 10, "ab"}, {"data.pak", 20, "cd"}, {"new.dll", 5, "ef"}};
  manifest.base = DeltaBase{"3.0.0", 41};
  manifest.delta = {{"app.exe", "unchanged", "ab", std::nullopt}, {"data.pak", "patched", "99", "patches/1"}};
  return manifest;
}

TEST(JsonRecordsTest, ReadsACompleteManifest) {
  const Result<UpdateManifest> manifest = parse_update_manifest(manifest_text());
  // The ASSERT form leaves the test on failure, so the record is only dereferenced after a
  // successful parse; the streamed message shows why parsing failed.
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, full_manifest());
}

TEST(JsonRecordsTest, ReadsTheArrayFormOfEveryRecord) {
  // In the array form a value is known by its position alone, in the same order as the keys of
  // FULL_MANIFEST. The file entry inside the list is an array too, so nested records accept this
  // form as well. The values equal those of the object form, hence the same expected record.
  const Result<UpdateManifest> manifest = parse_update_manifest(
      "[1,\"brisvane\",\"stable\",\"x64\",\"3.1.0\",42,\"2024-05-01\",4,\"payload\",\"app.exe\",\"launcher.exe\","
      "\"brisvane-updater.exe\",[\"data\"],[\"old.dll\"],[[\"app.exe\",10,\"ab\"]]]");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, full_manifest());

  const Result<ProductMarker> marker = parse_product_marker("[1,\"p\",\"c\",\"x64\",\"1.0\",\"e.exe\",\"l.exe\",\"u.exe\"]");
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(*marker, (ProductMarker{1, "p", "c", "x64", "1.0", "e.exe", "l.exe", "u.exe"}));

  // An optional value cannot be skipped in an array, since the values after it would move up one
  // place. A null holds the position and reads as an empty optional.
  const Result<HealthRecord> health = parse_health_record("[\"healthy\",null,\"1.0\",null]");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(*health, (HealthRecord{"healthy", std::nullopt, "1.0", std::nullopt}));

  const Result<UpdateLockRecord> lock = parse_lock_record("[4120, 1700000000]");
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(*lock, (UpdateLockRecord{4120, 1700000000}));
}

TEST(JsonRecordsTest, OptionalManifestKeysMayBeAbsentOrNull) {
  // The two scalars and the two lists follow different rules. A missing or null buildId or
  // createdAt becomes an empty optional. A missing list becomes an empty one, but null is refused
  // for it, which is why the second input below passes [] for preserve and delete.
  UpdateManifest expected = full_manifest();
  expected.build_id.reset();
  expected.created_at.reset();
  expected.preserve.clear();
  expected.delete_paths.clear();

  const Result<UpdateManifest> absent =
      parse_update_manifest(manifest_text({{"buildId", ""}, {"createdAt", ""}, {"preserve", ""}, {"delete", ""}}));
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(*absent, expected);

  const Result<UpdateManifest> null =
      parse_update_manifest(manifest_text({{"buildId", "null"}, {"createdAt", "null"}, {"preserve", "[]"}, {"delete", "[]"}}));
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_EQ(*null, expected);
}

TEST(JsonRecordsTest, ManifestValuesAreCheckedForTypeAndRange) {
  // The input is an owning string because manifest_text returns a temporary; a view would dangle
  // once the table is built. The other two members view string literals, which live as long as the
  // program.
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view expected;
  };
  // Columns count from 1 and mostly name the last character read. The formatVersion value starts
  // at column 18, so 1.5 is reported at 20 and 4294967296, with ten digits, at 27. A map where a
  // list is expected is reported one column before its brace, at 309. A missing key is reported at
  // the closing brace of its own object: 335 is the end of the file entry, 301 the end of the
  // manifest. An integer above the u64 range is read as floating point, so its message names a
  // type and not a range.
  const Case cases[] = {
      {"format version 2 is read (and refused later)", manifest_text({{"formatVersion", "2"}}), "ok"},
      {"largest size", manifest_text({{"files", "[{\"path\":\"a\",\"size\":18446744073709551615,\"sha256\":\"h\"}]"}}),
       "ok"},
      {"extra key with nested values",
       manifest_text({}, {{"extra", "{\"a\":[1,{\"b\":null}],\"c\":[[]]}"}, {"more", "[{\"files\":1}]"}}), "ok"},
      {"format version with fraction", manifest_text({{"formatVersion", "1.5"}}),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {"negative format version", manifest_text({{"formatVersion", "-1"}}),
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"format version above u32", manifest_text({{"formatVersion", "4294967296"}}),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"size above u64", manifest_text({{"files", "[{\"path\":\"a\",\"size\":18446744073709551616,\"sha256\":\"h\"}]"}}),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 349"},
      {"files twice", manifest_text({}, {{"files", "[]"}}), "duplicate field `files` at line 1 column 361"},
      {"preserve null", manifest_text({{"preserve", "null"}}),
       "invalid type: null, expected a sequence at line 1 column 275"},
      {"delete null", manifest_text({{"delete", "null"}}), "invalid type: null, expected a sequence at line 1 column 293"},
      {"build id as text", manifest_text({{"buildId", "\"7\""}}),
       "invalid type: string \"7\", expected u64 at line 1 column 103"},
      {"created at as number", manifest_text({{"createdAt", "5"}}),
       "invalid type: integer `5`, expected a string at line 1 column 116"},
      {"preserve of numbers", manifest_text({{"preserve", "[1]"}}),
       "invalid type: integer `1`, expected a string at line 1 column 273"},
      {"files not a list", manifest_text({{"files", "{}"}}), "invalid type: map, expected a sequence at line 1 column 309"},
      {"file entry not a record", manifest_text({{"files", "[1]"}}),
       "invalid type: integer `1`, expected struct ManifestFile at line 1 column 311"},
      {"file entry short", manifest_text({{"files", "[[\"a\",1]]"}}),
       "invalid length 2, expected struct ManifestFile with 3 elements at line 1 column 317"},
      {"file entry long", manifest_text({{"files", "[[\"a\",1,\"h\",\"x\"]]"}}),
       "trailing characters at line 1 column 322"},
      {"file entry without size", manifest_text({{"files", "[{\"path\":\"a\",\"sha256\":\"h\"}]"}}),
       "missing field `size` at line 1 column 335"},
      {"file entry path twice", manifest_text({{"files", "[{\"path\":\"a\",\"size\":1,\"sha256\":\"h\",\"path\":\"b\"}]"}}),
       "duplicate field `path` at line 1 column 350"},
      {"files absent", manifest_text({{"files", ""}}), "missing field `files` at line 1 column 301"},
      {"first absent key in table order", manifest_text({{"product", ""}, {"files", ""}, {"arch", ""}}),
       "missing field `product` at line 1 column 267"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<UpdateManifest> manifest = parse_update_manifest(c.input);
    // Success and failure are folded into one string so that a single comparison covers both kinds
    // of row. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(manifest ? std::string("ok") : manifest.error().message, c.expected);
  }
}

// Selects the parser for a table row. The four parsers return different Result types, so the rows
// cannot share one function pointer type.
enum class RecordKind { kManifest, kMarker, kHealth, kLock };

std::string outcome(RecordKind kind, std::string_view input) {
  // A generic lambda, because it is called with a Result of each record type; it reduces them all
  // to ok or the error message.
  const auto text = [](const auto& record) { return record ? std::string("ok") : record.error().message; };
  switch (kind) {
    case RecordKind::kManifest: return text(parse_update_manifest(input));
    case RecordKind::kMarker: return text(parse_product_marker(input));
    case RecordKind::kHealth: return text(parse_health_record(input));
    // The lock case leaves the switch and is handled by the return after it, so the function
    // returns a value on every path.
    case RecordKind::kLock: break;
  }
  return text(parse_lock_record(input));
}

// A short array names how many positions it filled; the manifest's two lists may be left out at
// the end like absent keys, so that only `files` is reported missing.
TEST(JsonRecordsTest, ArrayFormMustFillEveryPosition) {
  struct Case {
    std::string_view name;
    RecordKind kind;
    std::string_view input;
    std::string_view expected;
  };
  // A short array is reported at its closing bracket with the number of values before it: [4120]
  // gives length 1 at column 6. A long one is reported at the start of the first extra value: in
  // [1,2,3] the 3 stands at column 6. A comma with nothing after it is a separate error, at the
  // bracket. The manifest rows ending after 12, 13 and 14 values show that the array form reports
  // the first unfilled position, even where that position is a list the object form may omit.
  const Case cases[] = {
      {"empty", RecordKind::kLock, "[]",
       "invalid length 0, expected struct UpdateLockRecord with 2 elements at line 1 column 2"},
      {"short", RecordKind::kLock, "[4120]",
       "invalid length 1, expected struct UpdateLockRecord with 2 elements at line 1 column 6"},
      {"long", RecordKind::kLock, "[1,2,3]", "trailing characters at line 1 column 6"},
      {"trailing comma", RecordKind::kLock, "[1 ,2 ,]", "trailing comma at line 1 column 8"},
      {"short", RecordKind::kHealth, "[\"healthy\",5]",
       "invalid length 2, expected struct HealthRecord with 4 elements at line 1 column 13"},
      {"long", RecordKind::kHealth, "[\"healthy\",5,\"1.0\",null,1]", "trailing characters at line 1 column 25"},
      {"short", RecordKind::kMarker, "[1,\"p\",\"c\",\"x64\",\"1.0\",\"e\",\"l\"]",
       "invalid length 7, expected struct ProductMarker with 8 elements at line 1 column 31"},
      {"long", RecordKind::kMarker, "[1,\"p\",\"c\",\"x64\",\"1.0\",\"e\",\"l\",\"u\",\"extra\"]",
       "trailing characters at line 1 column 36"},
      {"cut after five values", RecordKind::kManifest, "[1,\"p\",\"c\",\"x64\",\"1\"]",
       "invalid length 5, expected struct UpdateManifest with 15 elements at line 1 column 21"},
      {"number for createdAt", RecordKind::kManifest, "[1,\"p\",\"c\",\"x64\",\"1\",7]",
       "invalid length 6, expected struct UpdateManifest with 15 elements at line 1 column 23"},
      {"cut before updaterExe", RecordKind::kManifest, "[1,\"p\",\"c\",\"x64\",\"1\",null,null,4,\".\",\"e\",\"l\"]",
       "invalid length 11, expected struct UpdateManifest with 15 elements at line 1 column 45"},
      {"cut before the lists", RecordKind::kManifest,
       "[1,\"p\",\"c\",\"x64\",\"1\",null,null,4,\".\",\"e\",\"l\",\"u\"]",
       "invalid length 12, expected struct UpdateManifest with 15 elements at line 1 column 49"},
      {"cut after preserve", RecordKind::kManifest,
       "[1,\"p\",\"c\",\"x64\",\"1\",null,null,4,\".\",\"e\",\"l\",\"u\",[]]",
       "invalid length 13, expected struct UpdateManifest with 15 elements at line 1 column 52"},
      {"without files", RecordKind::kManifest,
       "[1,\"p\",\"c\",\"x64\",\"1\",null,null,4,\".\",\"e\",\"l\",\"u\",[],[]]",
       "invalid length 14, expected struct UpdateManifest with 15 elements at line 1 column 55"},
      {"long", RecordKind::kManifest, "[1,\"p\",\"c\",\"x64\",\"1\",null,null,4,\".\",\"e\",\"l\",\"u\",[],[],[],0]",
       "trailing characters at line 1 column 59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.input));
    EXPECT_EQ(outcome(c.kind, c.input), c.expected);
  }
}

TEST(JsonRecordsTest, MissingMarkerKeyIsReportedAtTheClosingBrace) {
  const Result<ProductMarker> compact = parse_product_marker(
      "{\"formatVersion\":1,\"product\":\"p\",\"channel\":\"c\",\"arch\":\"x64\",\"version\":\"1.0\","
      "\"entryExe\":\"e\",\"launcherExe\":\"l\"}");
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().message, "missing field `updaterExe` at line 1 column 109");

  const Result<ProductMarker> indented = parse_product_marker(
      "{\n  \"formatVersion\": 1,\n  \"product\": \"p\",\n  \"channel\": \"c\",\n  \"arch\": \"x64\",\n"
      "  \"version\": \"1.0\",\n  \"entryExe\": \"e\",\n  \"launcherExe\": \"l\"\n}");
  ASSERT_FALSE(indented);
  EXPECT_EQ(indented.error().message, "missing field `updaterExe` at line 9 column 1");
}

// A known key given twice fails where its second name ends (after any white space before the
// colon); unknown keys may repeat. Keys are compared after their escapes are decoded.
TEST(JsonRecordsTest, KnownKeysMayNotRepeat) {
  // The lock record keeps the columns easy to count. In the first row the second pid name fills
  // columns 10 to 14, quotes included, and the error is at 14. One space before the colon moves it
  // to 15, and spelling the i as a six-character escape moves it to 19. Pid with a capital is an
  // unknown key, so it neither fills pid nor clashes with it.
  const struct {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"twice", "{\"pid\":1,\"pid\":2,\"started_at\":3}", "duplicate field `pid` at line 1 column 14"},
      {"twice with space", "{\"pid\":1,\"pid\" : 2,\"started_at\":3}", "duplicate field `pid` at line 1 column 15"},
      {"escaped name", "{\"pid\":1,\"p\\u0069d\":2,\"started_at\":3}", "duplicate field `pid` at line 1 column 19"},
      {"unknown twice", "{\"x\":1,\"x\":[2],\"pid\":1,\"started_at\":3}", "ok"},
      {"case differs", "{\"Pid\":1,\"pid\":1,\"started_at\":3}", "ok"},
      {"missing after white space", "{\"started_at\":5 \n }", "missing field `pid` at line 2 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<UpdateLockRecord> record = parse_lock_record(c.input);
    EXPECT_EQ(record ? std::string("ok") : record.error().message, c.expected);
  }
  // The first value is null and leaves the optional empty, yet the second key is still refused.
  // Repeats must therefore be tracked by key seen, not by whether the field holds a value.
  const Result<HealthRecord> null_twice = parse_health_record("{\"status\":null,\"status\":null}");
  ASSERT_FALSE(null_twice);
  EXPECT_EQ(null_twice.error().message, "duplicate field `status` at line 1 column 23");
}

TEST(JsonRecordsTest, HealthRecordValuesAreAllOptional) {
  const Result<HealthRecord> empty = parse_health_record("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, HealthRecord{});

  const Result<HealthRecord> nulls = parse_health_record("{\"status\":null,\"pid\":null,\"version\":null,\"message\":null}");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(*nulls, HealthRecord{});

  // The unknown extra key is skipped without affecting the four known ones.
  const Result<HealthRecord> failed =
      parse_health_record("{\"status\":\"failed\",\"pid\":77,\"version\":\"2.0\",\"message\":\"boom\",\"extra\":true}");
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(*failed, (HealthRecord{"failed", 77u, "2.0", "boom"}));

  // Being optional allows null or absence, not a wrong value: a number outside u32 is an error and
  // does not turn into an empty optional.
  const Result<HealthRecord> bad_pid = parse_health_record("{\"pid\":-1}");
  ASSERT_FALSE(bad_pid);
  EXPECT_EQ(bad_pid.error().message, "invalid value: integer `-1`, expected u32 at line 1 column 9");
}

TEST(JsonRecordsTest, LockRecordIsCompactAndReadsBack) {
  EXPECT_EQ(format_lock_record(4120, 1700000000), "{\"pid\":4120,\"started_at\":1700000000}");
  // The length confirms that there is no white space and no final newline: 25 characters of
  // punctuation and key text up to the second colon with the pid's four digits, ten digits of
  // time, and the closing brace.
  EXPECT_EQ(format_lock_record(4120, 1700000000).size(), 36u);
  // The smallest and largest values of both fields, so that a narrower or signed type on either
  // the writing or the reading side would show up.
  const std::pair<std::uint32_t, std::uint64_t> values[] = {
      {0, 0},
      {4120, 1700000000},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [pid, seconds] : values) {
    SCOPED_TRACE(std::to_string(pid) + " " + std::to_string(seconds));
    const Result<UpdateLockRecord> record = parse_lock_record(format_lock_record(pid, seconds));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(*record, (UpdateLockRecord{pid, seconds}));
  }
}

TEST(JsonRecordsTest, ManifestIsWrittenIndentedInKeyOrder) {
  UpdateManifest manifest = full_manifest();
  manifest.build_id.reset();
  manifest.preserve.clear();
  // This entry needs escaping in its path, since both the backslash and the quotes must be written
  // with a backslash before them. Its size is the largest u64, which must appear digit for digit,
  // and the upper-case hash must keep its case.
  manifest.files.push_back({"dir\\lib \"x\".dll", 18446744073709551615u, "CD"});
  const std::string expected =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"product\": \"brisvane\",\n"
      "  \"channel\": \"stable\",\n"
      "  \"arch\": \"x64\",\n"
      "  \"version\": \"3.1.0\",\n"
      "  \"buildId\": null,\n"
      "  \"createdAt\": \"2024-05-01\",\n"
      "  \"minUpdaterVersion\": 4,\n"
      "  \"payloadRoot\": \"payload\",\n"
      "  \"entryExe\": \"app.exe\",\n"
      "  \"launcherExe\": \"launcher.exe\",\n"
      "  \"updaterExe\": \"brisvane-updater.exe\",\n"
      "  \"preserve\": [],\n"
      "  \"delete\": [\n"
      "    \"old.dll\"\n"
      "  ],\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"path\": \"app.exe\",\n"
      "      \"size\": 10,\n"
      "      \"sha256\": \"ab\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"dir\\\\lib \\\"x\\\".dll\",\n"
      "      \"size\": 18446744073709551615,\n"
      "      \"sha256\": \"CD\"\n"
      "    }\n"
      "  ]\n"
      "}";
  // The exact text fixes several rules: two spaces per level, an empty optional written as null
  // and not left out, an empty list kept on one line, no newline after the last brace, and no base
  // or delta key for a format 1 manifest.
  EXPECT_EQ(format_update_manifest(manifest), expected);
}

TEST(JsonRecordsTest, WrittenRecordsReadBackEqual) {
  UpdateManifest empty_lists = full_manifest();
  empty_lists.preserve.clear();
  empty_lists.delete_paths.clear();
  empty_lists.files.clear();
  empty_lists.created_at.reset();
  UpdateManifest unusual_text = full_manifest();
  static constexpr char UNUSUAL[] = "tab\there, quote\" back\\slash, nul\0, \xE4\xB8\xAD";
  // The length is passed because the text contains a nul character, at which a plain conversion
  // from a C string would stop. Subtracting 1 leaves out only the terminator that the compiler
  // adds to the literal. The last three bytes are one character in UTF-8.
  unusual_text.product = std::string(UNUSUAL, sizeof(UNUSUAL) - 1);
  // A newline and another control character, neither of which may stand unescaped in a JSON
  // string, and an empty string, which must survive as a list element.
  unusual_text.preserve = {"a\nb", "\x1F", ""};
  UpdateManifest delta_without_build = delta_manifest();
  // The base itself stays and only its build id is emptied, so the reader must tell a base without
  // a build id from no base.
  delta_without_build.base->build_id.reset();
  for (const UpdateManifest& manifest :
       {full_manifest(), empty_lists, unusual_text, delta_manifest(), delta_without_build}) {
    // This checks that reader and writer agree with each other, not what the text looks like; the
    // exact layout is covered by the separate text comparisons.
    const Result<UpdateManifest> read = parse_update_manifest(format_update_manifest(manifest));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, manifest);
  }

  const HealthRecord health_records[] = {
      HealthRecord{},
      HealthRecord{"healthy", 12u, "3.1.0", std::nullopt},
      HealthRecord{"failed", std::numeric_limits<std::uint32_t>::max(), "1", "line one\nline \"two\""},
  };
  for (const HealthRecord& record : health_records) {
    const Result<HealthRecord> read = parse_health_record(format_health_record(record));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, record);
  }
  EXPECT_EQ(format_health_record(HealthRecord{"healthy", 12u, std::nullopt, std::nullopt}),
            "{\n  \"status\": \"healthy\",\n  \"pid\": 12,\n  \"version\": null,\n  \"message\": null\n}");
}

// The build a journal names sits in its place among the keys; a journal of an agent before it
// has no "build" and still reads, as one whose build is not known.
TEST(JsonRecordsTest, AJournalNamesTheBuildItInstalls) {
  TransactionJournal journal;
  journal.app_root = "/apps/b";
  journal.backup = "/tmp/BrisvaneUpdate/1-2/backup";
  journal.package = "/apps/b/updata/p.zip";
  journal.phase = "applying";
  journal.pid = 2;
  journal.transaction_id = "1-2";
  journal.version = "2.0.0";
  journal.workspace = "/tmp/BrisvaneUpdate/1-2";
  // The expected text is split after backup because build, when present, is written between backup
  // and package. Joining head and tail directly gives the journal without it. Unlike the other
  // indented records, the journal ends with a newline.
  const std::string head =
      "{\n  \"appRoot\": \"/apps/b\",\n  \"backup\": \"/tmp/BrisvaneUpdate/1-2/backup\",\n";
  const std::string tail =
      "  \"package\": \"/apps/b/updata/p.zip\",\n  \"phase\": \"applying\",\n  \"pid\": 2,\n"
      "  \"transactionId\": \"1-2\",\n  \"version\": \"2.0.0\",\n"
      "  \"workspace\": \"/tmp/BrisvaneUpdate/1-2\"\n}\n";
  // An empty optional and a JournalBuild with two empty members are different states. The first
  // writes no build key; the second writes a build object holding two nulls. Each must read back
  // as itself.
  const struct {
    const char* name;
    std::optional<JournalBuild> build;
    std::string text;
  } cases[] = {
      {"an earlier agent's journal", std::nullopt, head + tail},
      {"a build with its time", JournalBuild{200, "2026-03-01"},
       head + "  \"build\": {\n    \"buildId\": 200,\n    \"createdAt\": \"2026-03-01\"\n  },\n" + tail},
      {"a package without either", JournalBuild{},
       head + "  \"build\": {\n    \"buildId\": null,\n    \"createdAt\": null\n  },\n" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same journal serves all rows, so build is set anew each time, including back to an empty
    // optional if the rows are reordered.
    journal.build = c.build;
    EXPECT_EQ(format_transaction_journal(journal), c.text);
    const Result<TransactionJournal> read = parse_transaction_journal(c.text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, journal);
  }
  // Both of its keys are written whenever it is, so a reader never guesses which one is missing.
  const Result<TransactionJournal> half =
      parse_transaction_journal(head + "  \"build\": {\"buildId\": 200},\n" + tail);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message, "missing field `createdAt` at line 4 column 27");
}

// Delta keys belong to format 2 only: a full manifest that has them keeps them as unknown keys,
// as every agent before delta packages does, and a delta manifest needs the object form.
TEST(JsonRecordsTest, DeltaKeysAreReadForFormatTwoOnly) {
  std::string text = format_update_manifest(delta_manifest());
  const std::string two = "\"formatVersion\": 2";
  // The replacement below needs this text to be found, since std::string::replace throws when
  // given npos as its position. It also confirms that the delta format version is written as 2.
  ASSERT_NE(text.find(two), std::string::npos);
  std::string as_full = text;
  // Only the version number changes, so the text still carries its base and delta keys when it is
  // parsed as format 1.
  as_full.replace(as_full.find(two), two.size(), "\"formatVersion\": 1");
  auto full = parse_update_manifest(as_full);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_FALSE(full->base);
  EXPECT_TRUE(full->delta.empty());
  // Ignored keys are not carried along in the record, so writing the manifest again leaves them
  // out.
  EXPECT_EQ(format_update_manifest(*full).find("\"delta\""), std::string::npos);

  auto array_form = parse_update_manifest(
      "\n  [2, \"p\", \"c\", \"x64\", \"1\", null, null, 4, \".\", \"a\", \"a\", \"u\", [], [], []]");
  ASSERT_FALSE(array_form);
  EXPECT_EQ(array_form.error().message, "a delta manifest must be a JSON object at line 2 column 3");

  std::string no_version = text;
  // The searched text is 18 characters long, as the second argument requires. It matches the
  // base's version, because the manifest's own is 3.1.0. Renamed to release it becomes an unknown
  // key, so base lacks a required one.
  no_version.replace(no_version.find("\"version\": \"3.0.0\""), 18, "\"release\": \"3.0.0\"");
  auto missing = parse_update_manifest(no_version);
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, since the position after it depends on the layout
  // of the whole written manifest.
  EXPECT_TRUE(missing.error().message.starts_with("missing field `version`")) << missing.error().message;
}

}  // namespace
}  // namespace brisvane
