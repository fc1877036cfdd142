// Tests of the strict JSON reader: syntax messages, positions, numbers, strings, skipped values and nesting.
#include "records/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/json_records.h"

namespace brisvane {
namespace {

// The lock record is the smallest record with an unsigned 32-bit and a 64-bit key, so it carries
// most reader cases; "ok" stands for a successful parse.
std::string lock_outcome(std::string_view input) {
  // The message carries the line and column, so comparing this one string checks both the kind of
  // failure and its place.
  const Result<UpdateLockRecord> record = parse_lock_record(input);
  return record ? "ok" : record.error().message;
}

// The same for the health record, whose string keys make it possible to test a string being
// expected.
std::string health_outcome(std::string_view input) {
  const Result<HealthRecord> record = parse_health_record(input);
  return record ? "ok" : record.error().message;
}

// The views point into string literals, which live as long as the program. A view made from a
// plain literal ends at its first NUL byte, so an input that contains one has to state its length.
struct ReaderCase {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

// Uses EXPECT and a trace with the case's name, so one failing row is identified and the rows
// after it still run.
void expect_lock_outcomes(std::initializer_list<ReaderCase> cases) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lock_outcome(c.input), c.expected);
  }
}

// A column is the number of bytes read on the line when the reader gave up. "[1" ends after 2
// bytes, hence column 2, and an empty input gives column 0. An unexpected byte is counted itself:
// in {"pid" 1} the 1 is the eighth byte, where a colon was due.
TEST(JsonReaderTest, SyntaxErrorsNameTheFaultAndWhereReadingStopped) {
  // A record may also be written as an array of its values in key order, and the rows starting
  // with "[" rely on this: "[1,2]]" fails only at the extra bracket in column 6. The complete
  // object used in the last rows is 24 bytes long, so text right behind it is reported at column
  // 25. The row with the NUL passes a length of 25 to keep that byte in the input.
  expect_lock_outcomes({
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"pid\":1,\"started_at\":2}", "expected value at line 1 column 1"},
      {"unclosed array", "[1", "EOF while parsing a list at line 1 column 2"},
      {"unclosed object", "{\"pid\":1", "EOF while parsing an object at line 1 column 8"},
      {"unclosed key", "{\"pid", "EOF while parsing a string at line 1 column 5"},
      {"missing value", "{\"pid\":", "EOF while parsing a value at line 1 column 7"},
      {"missing colon", "{\"pid\" 1}", "expected `:` at line 1 column 8"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"pid\":1 \"started_at\":2}", "expected `,` or `}` at line 1 column 10"},
      {"misspelt null", "{\"pid\":nul}", "expected ident at line 1 column 11"},
      {"truncated true", "{\"pid\":tru", "EOF while parsing a value at line 1 column 10"},
      {"bare word", "{\"pid\":x}", "expected value at line 1 column 8"},
      {"unknown escape", "{\"pid\":\"a\\qb\"}", "invalid escape at line 1 column 11"},
      {"escape at end", "{\"pid\":\"a\\", "EOF while parsing a string at line 1 column 10"},
      {"leading zero", "{\"pid\":01}", "invalid number at line 1 column 9"},
      {"lone minus", "{\"pid\":-}", "invalid number at line 1 column 9"},
      {"point without digits", "{\"pid\":1.}", "invalid number at line 1 column 10"},
      {"point at end", "{\"pid\":1.", "EOF while parsing a value at line 1 column 9"},
      {"exponent without digits", "{\"pid\":1e+}", "invalid number at line 1 column 11"},
      {"exponent at end", "{\"pid\":1e", "EOF while parsing a value at line 1 column 9"},
      {"overflow to infinity", "{\"pid\":1e309}", "number out of range at line 1 column 12"},
      {"negative overflow", "{\"pid\":-1e309}", "number out of range at line 1 column 13"},
      {"exponent beyond 32 bits", "{\"pid\":1e9999999999}", "number out of range at line 1 column 19"},
      {"invalid UTF-8", "{\"pid\":\"\xFF\"}", "invalid unicode code point at line 1 column 10"},
      {"raw tab in string", "{\"pid\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"unquoted key", "{pid:1}", "key must be a string at line 1 column 2"},
      {"double comma", "{\"pid\":1,,}", "key must be a string at line 1 column 10"},
      {"trailing surrogate alone", "{\"pid\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 14"},
      {"surrogate pair of two leads", "{\"pid\":\"\\ud800\\u0041\"}",
       "lone leading surrogate in hex escape at line 1 column 20"},
      {"leading surrogate then text", "{\"pid\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 15"},
      {"leading surrogate then other escape", "{\"pid\":\"\\ud800\\n\"}",
       "unexpected end of hex escape at line 1 column 16"},
      {"leading surrogate at end", "{\"pid\":\"\\ud800", "EOF while parsing a string at line 1 column 14"},
      {"short hex escape", "{\"pid\":\"\\u12\"}", "invalid escape at line 1 column 13"},
      {"hex escape at end", "{\"pid\":\"\\u12", "EOF while parsing a string at line 1 column 12"},
      {"non-hex digit", "{\"pid\":\"\\u12G4\"}", "invalid escape at line 1 column 13"},
      {"trailing comma in object", "{\"pid\":1,}", "trailing comma at line 1 column 10"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"second value", "{\"pid\":1,\"started_at\":2} {}", "trailing characters at line 1 column 26"},
      {"stray comma after the record", "{\"pid\":1,\"started_at\":2},", "trailing characters at line 1 column 25"},
      {"stray bracket after the record", "[1,2]]", "trailing characters at line 1 column 6"},
      {"text on a later line", "{\"pid\":1,\"started_at\":2}\n\nx", "trailing characters at line 3 column 1"},
      {"NUL after the record", std::string_view("{\"pid\":1,\"started_at\":2}\0", 25),
       "trailing characters at line 1 column 25"},
  });
}

// Covers the four characters that JSON allows as white space: space, tab, line feed and carriage
// return. They may stand around the record and between its tokens.
TEST(JsonReaderTest, WhiteSpaceAroundTheRecordIsAllowed) {
  expect_lock_outcomes({
      {"before and after", " \n\t\r{\"pid\":1,\"started_at\":2}\r\n \t", "ok"},
      {"between tokens", "{ \"pid\" :\n1 ,\r\n\"started_at\"\t: 2 }", "ok"},
  });
}

TEST(JsonReaderTest, ColumnsCountBytesOnTheirLine) {
  const ReaderCase cases[] = {
      {"error on a later line", "{\n  \"status\": \"healthy\",\n  \"pid\": 12,\n  \"version\": x\n}",
       "expected value at line 4 column 14"},
      {"CR LF line ends", "{\r\n  \"pid\": true\r\n}", "invalid type: boolean `true`, expected u32 at line 2 column 13"},
      {"multi-byte characters count as bytes", "{\"status\":\"\xE4\xB8\xAD\", \"pid\": x}",
       "expected value at line 1 column 25"},
      {"error right after a line feed", "{\n\n}x", "trailing characters at line 3 column 2"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health_outcome(c.input), c.expected);
  }
}

// The accepted values sit on the edges: 4294967295 is the largest 32-bit value, and one more is
// refused. The column is that of the number's last digit: seven bytes of {"pid": and the ten
// digits of 4294967296 make 17. Negative numbers down to the lowest signed 64-bit value are still
// named as integers, exactly as written.
TEST(JsonReaderTest, IntegersOutsideTheKeyTypeAreRefusedWithTheNumber) {
  expect_lock_outcomes({
      {"u32 maximum", "{\"pid\":4294967295,\"started_at\":1}", "ok"},
      {"u64 maximum", "{\"pid\":1,\"started_at\":18446744073709551615}", "ok"},
      {"zero", "{\"pid\":0,\"started_at\":0}", "ok"},
      {"negative u32", "{\"pid\":-1,\"started_at\":1}", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"above u32", "{\"pid\":4294967296,\"started_at\":1}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"negative u64", "{\"pid\":1,\"started_at\":-5}", "invalid value: integer `-5`, expected u64 at line 1 column 24"},
      {"lowest 64-bit integer", "{\"pid\":1,\"started_at\":-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 42"},
  });
}

// Fractions, exponents, -0 and integers beyond 64 bits are floating point; the message shows the
// shortest text that reads back as the same double.
TEST(JsonReaderTest, FloatingPointValuesAreRefusedWithTheirShortestText) {
  // The integer forms end at 64 bits, so 18446744073709551616, one above the u64 maximum, is read
  // as a double and shown rounded. The notation changes with size: 1e15 is written out with ".0"
  // and 1e16 is not, while 0.0001 stays plain and 0.000001 becomes 1e-6. The smallest double is
  // about 4.94e-324, and 2.5e-324 is just over half of it, so it rounds up and is shown as 5e-324.
  expect_lock_outcomes({
      {"fraction", "{\"pid\":1.5,\"started_at\":1}", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"exponent", "{\"pid\":1e2,\"started_at\":1}",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
      {"negative zero", "{\"pid\":-0,\"started_at\":1}",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {"zero with huge exponent", "{\"pid\":0e9999999999,\"started_at\":1}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 19"},
      {"one above u64", "{\"pid\":1,\"started_at\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 42"},
      {"thirty digits", "{\"pid\":1,\"started_at\":123456789012345678901234567890}",
       "invalid type: floating point `1.2345678901234568e29`, expected u64 at line 1 column 52"},
      {"below the signed range", "{\"pid\":1,\"started_at\":-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 42"},
      {"small in plain notation", "{\"pid\":1,\"started_at\":0.0001}",
       "invalid type: floating point `0.0001`, expected u64 at line 1 column 28"},
      {"smaller in scientific notation", "{\"pid\":1,\"started_at\":0.000001}",
       "invalid type: floating point `1e-6`, expected u64 at line 1 column 30"},
      {"largest plain", "{\"pid\":1,\"started_at\":1e15}",
       "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 26"},
      {"smallest scientific", "{\"pid\":1,\"started_at\":1e16}",
       "invalid type: floating point `1e16`, expected u64 at line 1 column 26"},
      {"subnormal", "{\"pid\":1,\"started_at\":2.5e-324}",
       "invalid type: floating point `5e-324`, expected u64 at line 1 column 30"},
      {"largest double", "{\"pid\":1,\"started_at\":1.7976931348623157e308}",
       "invalid type: floating point `1.7976931348623157e308`, expected u64 at line 1 column 44"},
      {"digits past the point", "{\"pid\":1,\"started_at\":100.25}",
       "invalid type: floating point `100.25`, expected u64 at line 1 column 28"},
  });
}

// The offending value is read whole: scalars are named after their last byte, containers at
// their opening bracket.
TEST(JsonReaderTest, ValuesOfTheWrongTypeAreNamed) {
  // For a container the bracket has not been consumed yet when the type is refused, so [1] as the
  // pid gives column 7, the length of {"pid": before it. A scalar has been read to its end: "12"
  // with its quotes adds four bytes and gives 11.
  expect_lock_outcomes({
      {"string", "{\"pid\":\"12\",\"started_at\":1}", "invalid type: string \"12\", expected u32 at line 1 column 11"},
      {"boolean", "{\"pid\":false,\"started_at\":1}", "invalid type: boolean `false`, expected u32 at line 1 column 12"},
      {"null", "{\"pid\":null,\"started_at\":1}", "invalid type: null, expected u32 at line 1 column 11"},
      {"sequence", "{\"pid\":[1],\"started_at\":1}", "invalid type: sequence, expected u32 at line 1 column 7"},
      {"map", "{\"pid\":{},\"started_at\":1}", "invalid type: map, expected u32 at line 1 column 7"},
      {"null record", "null", "invalid type: null, expected struct UpdateLockRecord at line 1 column 4"},
      {"string record", "\"abc\"", "invalid type: string \"abc\", expected struct UpdateLockRecord at line 1 column 5"},
      {"integer record", "12", "invalid type: integer `12`, expected struct UpdateLockRecord at line 1 column 2"},
      {"float record", "-1.25",
       "invalid type: floating point `-1.25`, expected struct UpdateLockRecord at line 1 column 5"},
      {"boolean record", "true", "invalid type: boolean `true`, expected struct UpdateLockRecord at line 1 column 4"},
  });
  // These go through the health record because its status must be a string. 2.50 is reported as
  // 2.5, since the message is built from the parsed value and not from the text of the input.
  const ReaderCase string_cases[] = {
      {"integer", "{\"status\":7}", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {"negative integer", "{\"status\":-7}", "invalid type: integer `-7`, expected a string at line 1 column 12"},
      {"float", "{\"status\":2.50}", "invalid type: floating point `2.5`, expected a string at line 1 column 14"},
      {"sequence", "{\"status\":[\"a\"]}", "invalid type: sequence, expected a string at line 1 column 10"},
      {"map", "{\"status\":{\"a\":1}}", "invalid type: map, expected a string at line 1 column 10"},
      {"boolean", "{\"status\":true}", "invalid type: boolean `true`, expected a string at line 1 column 14"},
  };
  for (const ReaderCase& c : string_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health_outcome(c.input), c.expected);
  }
}

// A refused string is shown decoded and re-quoted: quotes, backslashes and \0 \t \r \n escaped,
// characters that would not show plainly as \u{hex}, everything else as it is.
TEST(JsonReaderTest, RefusedStringsAreQuotedReadably) {
  expect_lock_outcomes({
      {"quote, backslash, solidus", "{\"pid\":\"a\\\"b\\\\c\\/d\"}",
       "invalid type: string \"a\\\"b\\\\c/d\", expected u32 at line 1 column 19"},
      {"control characters", "{\"pid\":\"\\n\\t\\r\\b\\f\\u0000\\u0001\\u001f\\u007f\"}",
       "invalid type: string \"\\n\\t\\r\\u{8}\\u{c}\\0\\u{1}\\u{1f}\\u{7f}\", expected u32 at line 1 column 43"},
      {"escaped letters, CJK and a surrogate pair", "{\"pid\":\"\\u00e9\\u4e2d\\ud83d\\ude00\"}",
       "invalid type: string \"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\", expected u32 at line 1 column 33"},
      {"raw UTF-8", "{\"pid\":\"\xE4\xB8\xAD\xE6\x96\x87\"}",
       "invalid type: string \"\xE4\xB8\xAD\xE6\x96\x87\", expected u32 at line 1 column 15"},
      {"invisible characters", "{\"pid\":\"\\u200b\\u00ad\\u2028\\u3000\\ue000\\ufeff\"}",
       "invalid type: string \"\\u{200b}\\u{ad}\\u{2028}\\u{3000}\\u{e000}\\u{feff}\", expected u32 at line 1 column 45"},
      {"combining mark", "{\"pid\":\"e\\u0301\"}", "invalid type: string \"e\\u{301}\", expected u32 at line 1 column 16"},
  });
}

// Strings must be UTF-8 as strict decoders read it; the failure is placed after the closing quote.
TEST(JsonReaderTest, MalformedUtf8InStringsIsRefused) {
  // The string is read to its closing quote before its bytes are judged. For a lone C3 that is
  // eight bytes up to and including the opening quote, the bad byte and the closing quote, hence
  // column 10. C0 AF spells a slash in more bytes than needed, ED A0 80 encodes the surrogate
  // U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
  expect_lock_outcomes({
      {"truncated two-byte sequence", "{\"pid\":\"\xC3\"}", "invalid unicode code point at line 1 column 10"},
      {"lone continuation byte", "{\"pid\":\"\x80\"}", "invalid unicode code point at line 1 column 10"},
      {"overlong slash", "{\"pid\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 11"},
      {"encoded surrogate", "{\"pid\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 12"},
      {"beyond U+10FFFF", "{\"pid\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"truncated three-byte sequence", "{\"pid\":\"\xE4\xB8\"}", "invalid unicode code point at line 1 column 11"},
      {"after an escape", "{\"pid\":\"ok\\n\xFF\"}", "invalid unicode code point at line 1 column 14"},
  });
}

TEST(JsonReaderTest, EscapesDecodeToUtf8) {
  // Hex digits are accepted in either case. The pair d83d, de00 joins to one character: 0x10000 +
  // (0x3D << 10) + 0x200 = U+1F600, which takes four bytes in UTF-8.
  const Result<HealthRecord> record = parse_health_record(
      "{\"status\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u4E2D\\ud83d\\ude00\\u0000\","
      "\"message\":\"\xE4\xB8\xAD\xE6\x96\x87\"}");
  ASSERT_TRUE(record) << record.error().message;
  // The length is given because the text ends with a decoded NUL, which a construction from a
  // plain literal would drop. The 19 bytes are nine ASCII characters, then two, three and four
  // bytes for the longer characters, and the NUL.
  EXPECT_EQ(record->status, std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\0", 19));
  EXPECT_EQ(record->message, "\xE4\xB8\xAD\xE6\x96\x87");
}

// Unknown keys may hold any well-formed value, which is checked for syntax only: its numbers are
// not range-checked and its strings are not decoded.
TEST(JsonReaderTest, UnknownValuesAreSkippedWhenWellFormed) {
  // Skipping follows its own path through the syntax, and some failures read differently from
  // those for known keys. A trailing comma is "expected value" or "key must be a string" here and
  // not "trailing comma", and a number cut off after its point or exponent is "invalid number" and
  // not an end of file. Escapes need a known letter and four hex digits, and raw control
  // characters are still refused, but a lone surrogate passes because nothing is decoded.
  expect_lock_outcomes({
      {"nested containers", "{\"pid\":1,\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"d\",\"e\":[]},\"started_at\":3}", "ok"},
      {"every scalar", "{\"x\":[true,false,null,-0.5e-3,\"s\\u0041\"],\"pid\":1,\"started_at\":3}", "ok"},
      {"repeated unknown key", "{\"x\":1,\"x\":[2],\"pid\":1,\"started_at\":3}", "ok"},
      {"infinite number", "{\"pid\":1,\"x\":1e999,\"started_at\":3}", "ok"},
      {"invalid UTF-8", "{\"pid\":1,\"x\":\"\xFF\",\"started_at\":3}", "ok"},
      {"lone surrogate", "{\"pid\":1,\"x\":\"\\udc00\",\"started_at\":3}", "ok"},
      {"raw tab", "{\"pid\":1,\"x\":\"a\tb\",\"started_at\":2}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"unknown escape", "{\"pid\":1,\"x\":\"\\q\",\"started_at\":2}", "invalid escape at line 1 column 16"},
      {"non-hex digit", "{\"pid\":1,\"x\":\"\\u12G4\",\"started_at\":2}", "invalid escape at line 1 column 19"},
      {"trailing comma in array", "{\"pid\":1,\"x\":[1,],\"started_at\":2}", "expected value at line 1 column 17"},
      {"trailing comma in object", "{\"pid\":1,\"x\":{\"a\":1,},\"started_at\":2}",
       "key must be a string at line 1 column 21"},
      {"leading comma", "{\"pid\":1,\"x\":[,1],\"started_at\":2}", "expected value at line 1 column 15"},
      {"missing colon", "{\"pid\":1,\"x\":{\"a\" 1},\"started_at\":2}", "expected `:` at line 1 column 19"},
      {"number key", "{\"pid\":1,\"x\":{1:1},\"started_at\":2}", "key must be a string at line 1 column 15"},
      {"missing comma in array", "{\"pid\":1,\"x\":[1 2],\"started_at\":2}", "expected `,` or `]` at line 1 column 17"},
      {"missing comma in object", "{\"pid\":1,\"x\":{\"a\":1 \"b\":2},\"started_at\":2}",
       "expected `,` or `}` at line 1 column 21"},
      {"mismatched bracket", "{\"pid\":1,\"x\":{\"a\":1]", "expected `,` or `}` at line 1 column 20"},
      {"close of the wrong kind", "{\"pid\":1,\"x\":[}", "expected value at line 1 column 15"},
      {"lone minus", "{\"pid\":1,\"x\":-,\"started_at\":2}", "invalid number at line 1 column 15"},
      {"point without digits", "{\"pid\":1,\"x\":1.e5,\"started_at\":2}", "invalid number at line 1 column 16"},
      {"exponent without digits", "{\"pid\":1,\"x\":1e,\"started_at\":2}", "invalid number at line 1 column 16"},
      {"leading zero", "{\"pid\":1,\"x\":01,\"started_at\":2}", "invalid number at line 1 column 15"},
      {"end inside array", "{\"pid\":1,\"x\":[1", "EOF while parsing a list at line 1 column 15"},
      {"end inside object", "{\"pid\":1,\"x\":{\"a\":1", "EOF while parsing an object at line 1 column 19"},
      {"end after key", "{\"pid\":1,\"x\":{\"a\"", "EOF while parsing an object at line 1 column 17"},
      {"end after brace", "{\"pid\":1,\"x\":{", "EOF while parsing an object at line 1 column 14"},
      {"end after point", "{\"pid\":1,\"x\":1.", "invalid number at line 1 column 15"},
      {"end after exponent", "{\"pid\":1,\"x\":1e", "invalid number at line 1 column 15"},
      {"end after minus", "{\"pid\":1,\"x\":-", "invalid number at line 1 column 14"},
      {"end inside false", "{\"pid\":1,\"x\":fals", "EOF while parsing a value at line 1 column 17"},
      {"end before value", "{\"pid\":1,\"x\":", "EOF while parsing a value at line 1 column 13"},
  });
}

// Two levels give "[[]]". The brackets are balanced, so depth is the one thing that can make the
// text fail.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Two levels give {"a":{"a":1}}. The innermost key needs a value, hence the 1, which adds no level
// of its own.
std::string nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(levels, '}');
}

// The record's own braces count as the first level.
TEST(JsonReaderTest, NestingStopsAfter128Levels) {
  // The prefix is 28 bytes long and opens level 1, so 127 more levels reach the limit of 128 and
  // pass. With 128 arrays the last opening bracket is level 129 and stands at 28 + 128 = 156. Each
  // object level takes five bytes, so its 128th brace stands at 28 + 127 * 5 + 1 = 664.
  const std::string prefix = "{\"pid\":1,\"started_at\":2,\"x\":";
  EXPECT_EQ(lock_outcome(prefix + nested_arrays(127) + "}"), "ok");
  EXPECT_EQ(lock_outcome(prefix + nested_objects(127) + "}"), "ok");
  EXPECT_EQ(lock_outcome(prefix + nested_arrays(128) + "}"), "recursion limit exceeded at line 1 column 156");
  EXPECT_EQ(lock_outcome(prefix + nested_objects(128) + "}"), "recursion limit exceeded at line 1 column 664");

  // Inside the manifest's file list a level is already taken by the list.
  const std::string manifest = "{\"files\":[{\"x\":" + nested_arrays(125) + "}]}";
  const Result<UpdateManifest> deep_enough = parse_update_manifest(manifest);
  ASSERT_FALSE(deep_enough);
  // The manifest, its list and the entry take three levels, which leaves 125. The complaint about
  // the missing path shows that the nested value was skipped in full: it is placed at the entry's
  // closing brace, 15 bytes of prefix + 250 brackets + 1 = 266.
  EXPECT_EQ(deep_enough.error().message, "missing field `path` at line 1 column 266");
  const Result<UpdateManifest> too_deep = parse_update_manifest("{\"files\":[{\"x\":" + nested_arrays(126) + "}]}");
  ASSERT_FALSE(too_deep);
  // One level more fails at the 126th bracket of the value, at 15 + 126 = 141, before the missing
  // field can be noticed.
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 141");
}

// Input of this size would overflow the stack if the depth of the calls followed the depth of the
// text, so the reader has to stop early on its own.
TEST(JsonReaderTest, VeryDeepInputFailsWithoutExhaustingTheStack) {
  // The record is level 1, so the 128th of the brackets is one too many: 5 bytes of prefix + 128 =
  // 133.
  EXPECT_EQ(lock_outcome("{\"x\":" + std::string(1000000, '[')), "recursion limit exceeded at line 1 column 133");
  // Here the first bracket opens the record in its array form, and the second stands where the pid
  // is due. The type check refuses it there, long before the depth matters.
  EXPECT_EQ(lock_outcome(std::string(1000000, '[')), "invalid type: sequence, expected u32 at line 1 column 1");
}

// The reader used directly, as the record parsers do, for the parts that they only compose.
TEST(JsonReaderTest, NullableValuesConsumeOnlyNull) {
  JsonReader reader(" null , 7");
  ASSERT_EQ(reader.read_null(), JsonResult<bool>(true));
  // When the value is not null, read_null answers false and leaves the value in place, so the same
  // number can be read next. A caller can therefore try for null first and then read the real
  // type.
  JsonReader number(" 7");
  ASSERT_EQ(number.read_null(), JsonResult<bool>(false));
  ASSERT_EQ(number.read_u32(), JsonResult<std::uint32_t>(7u));
  // Confirms that nothing is left over after the 7.
  EXPECT_TRUE(number.end_input());

  // An n commits the reader to null. The wrong second letter is then a syntax error at column 2,
  // not the answer false.
  JsonReader misspelt("nil");
  const JsonResult<bool> result = misspelt.read_null();
  ASSERT_FALSE(result);
  // The error itself does not hold a line and column; to_error works them out from the reader's
  // input, so it has to be called on the reader that failed.
  EXPECT_EQ(misspelt.to_error(result.error()).message, "expected ident at line 1 column 2");
}

// An error such as a missing field is found only once a container has been read, and so it has no
// offset of its own. It gets one when the container is closed.
TEST(JsonReaderTest, FailuresWithoutOffsetArePlacedWhenTheirContainerCloses) {
  JsonReader reader("[ 1 ] ");
  ASSERT_EQ(reader.begin_list(), JsonResult<void>());
  // True until the first element has been asked for, as no comma is due before that one.
  bool first = true;
  ASSERT_EQ(reader.next_element(first), JsonResult<bool>(true));
  ASSERT_EQ(reader.read_u64(), JsonResult<std::uint64_t>(1u));
  // Passes in a failure without an offset as the outcome of the list's body. end_container still
  // reads on to the closing bracket, the fifth byte of "[ 1 ] ", and places the failure there. The
  // blank after the bracket is not counted.
  const JsonResult<void> closed =
      reader.end_container(JsonShape::kArray, std::unexpected(JsonError{"refused", std::nullopt}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(reader.to_error(closed.error()).message, "refused at line 1 column 5");
}

}  // namespace
}  // namespace brisvane
