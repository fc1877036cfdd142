// Tests of JSON string quoting and the indented writer's layout.
#include "records/json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "records/json_records.h"

namespace brisvane {
namespace {

// Checks JSON output at two levels: json_quote alone, then JsonPrettyWriter, whose begin, key,
// value and end calls are made in document order. The tests add no commas, line breaks or
// indentation themselves, so all layout in the expected text comes from the writer. Results are
// compared byte for byte, and quoted text also goes through parse_health_record to show that the
// reader undoes what the quoting does.
TEST(JsonWriterTest, QuoteEscapesOnlyWhatJsonRequires) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "brisvane 3.1.0", R"("brisvane 3.1.0")"},
      {"quotation mark", "say \"hi\"", R"("say \"hi\"")"},
      {"Windows path", "C:\\Apps\\Brisvane\\updata\\a.zip", R"("C:\\Apps\\Brisvane\\updata\\a.zip")"},
      {"named control characters", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string_view("\0\x01\x1B\x1F", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"delete and solidus stay", "\x7F/", "\"\x7F/\""},
      {"Chinese stays UTF-8", "\xE6\x9B\xB4\xE6\x96\xB0\xE6\x88\x90\xE5\x8A\x9F", "\"\xE6\x9B\xB4\xE6\x96\xB0\xE6\x88\x90\xE5\x8A\x9F\""},
      {"replacement character stays", "a\xEF\xBF\xBD", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // A failed EXPECT_EQ lets the loop go on, so the trace is what tells which case it belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_quote(c.text), c.expected);
  }
}

TEST(JsonWriterTest, QuotedTextReadsBackUnchanged) {
  std::string every_ascii;
  // Runs from 0x00 to 0x7F, 128 characters. Appending them one by one keeps the leading NUL, which
  // would end a string built from a plain literal.
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  // The second text holds UTF-8 sequences of three, four and two bytes, so each multi-byte length
  // makes the round trip.
  for (const std::string& text : {every_ascii, std::string("\xE4\xB8\xAD\xF0\x9F\x98\x80 \xC3\xA9")}) {
    // json_quote supplies the surrounding quotation marks itself; adding them here would break the
    // record.
    const Result<HealthRecord> record = parse_health_record("{\"message\":" + json_quote(text) + "}");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->message, text);
  }
}

TEST(JsonWriterTest, PrettyLayoutIndentsTwoSpacesPerLevel) {
  const struct {
    std::string_view name;
    std::function<void(JsonPrettyWriter&)> write;
    std::string_view expected;
  } cases[] = {
      {"empty object", [](JsonPrettyWriter& w) { w.begin_object(); w.end_object(); }, "{}"},
      {"empty array", [](JsonPrettyWriter& w) { w.begin_array(); w.end_array(); }, "[]"},
      {"empty containers as values",
       [](JsonPrettyWriter& w) {
         w.begin_object();
         w.key("a");
         w.begin_object();
         w.end_object();
         // The comma after the first {} is expected only once this second key follows; an empty
         // container stays on its key's line.
         w.key("b");
         w.begin_array();
         w.end_array();
         w.end_object();
       },
       "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"array of scalars",
       [](JsonPrettyWriter& w) {
         w.begin_array();
         w.unsigned_value(18446744073709551615u);
         // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
         // literal, even with a minus sign before it.
         w.signed_value(-9223372036854775807 - 1);
         w.bool_value(true);
         w.bool_value(false);
         w.null_value();
         // The tab must come out as a backslash and t, so string values are escaped and not copied
         // raw.
         w.string_value("x\ty");
         w.end_array();
       },
       "[\n  18446744073709551615,\n  -9223372036854775808,\n  true,\n  false,\n  null,\n  \"x\\ty\"\n]"},
      {"nested objects in arrays",
       [](JsonPrettyWriter& w) {
         w.begin_object();
         w.key("list");
         w.begin_array();
         w.begin_object();
         w.key("inner");
         w.begin_array();
         // Three containers are open here inside the outermost one's level: "list" stands at 2
         // spaces, the object at 4, "inner" at 6 and this 1 at 8.
         w.unsigned_value(1);
         w.end_array();
         w.end_object();
         w.begin_array();
         w.end_array();
         w.end_array();
         // Keys need the same escaping as values: the quotation mark in this one gets a backslash.
         w.key("k\"ey");
         w.null_value();
         w.end_object();
       },
       "{\n  \"list\": [\n    {\n      \"inner\": [\n        1\n      ]\n    },\n    []\n  ],\n  \"k\\\"ey\": null\n}"},
      {"lone scalar", [](JsonPrettyWriter& w) { w.string_value("only"); }, "\"only\""},
      {"optional values, present and absent",
       [](JsonPrettyWriter& w) {
         w.begin_array();
         w.string_or_null(std::string("x"));
         w.string_or_null(std::nullopt);
         // Zero is a present value and must be written as 0; only nullopt becomes null.
         w.unsigned_or_null(0);
         w.unsigned_or_null(std::nullopt);
         w.end_array();
       },
       "[\n  \"x\",\n  null,\n  0,\n  null\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, since text() is compared as a whole and must hold nothing from
    // the case before.
    JsonPrettyWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.text(), c.expected);
  }
}

// The outcome record's file: seven keys, null for what is not known yet, no final line break.
TEST(JsonWriterTest, WritesTheOutcomeRecordLayout) {
  JsonPrettyWriter writer;
  writer.begin_object();
  writer.key("transactionId");
  writer.string_value("1-2");
  writer.key("status");
  writer.string_value("failed");
  writer.key("message");
  // Mixes UTF-8 that passes through unchanged with a backslash, quotation marks and a line break
  // that must be escaped, which keeps the value on one line of the file.
  writer.string_value("\xE6\x9B\xB4\xE6\x96\xB0\xE5\xA4\xB1\xE8\xB4\xA5: C:\\x \"y\"\nz");
  writer.key("version");
  writer.null_value();
  writer.key("packagePath");
  writer.null_value();
  writer.key("progress");
  writer.unsigned_value(0);
  writer.key("updatedAt");
  writer.unsigned_value(5);
  writer.end_object();
  EXPECT_EQ(writer.text(),
            "{\n"
            "  \"transactionId\": \"1-2\",\n"
            "  \"status\": \"failed\",\n"
            "  \"message\": \"\xE6\x9B\xB4\xE6\x96\xB0\xE5\xA4\xB1\xE8\xB4\xA5: C:\\\\x \\\"y\\\"\\nz\",\n"
            "  \"version\": null,\n"
            "  \"packagePath\": null,\n"
            "  \"progress\": 0,\n"
            "  \"updatedAt\": 5\n"
            "}");
}

}  // namespace
}  // namespace brisvane
