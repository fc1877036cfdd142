// Strict JSON reader: the grammar, number classification, messages and positions of serde_json reading a byte slice.
#include "records/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "text/utf8.h"

namespace brisvane {
namespace {

#include "records/debug_escape_table.inc"

// Works as a pull parser: the caller asks for the value it wants next, and the cursor pos_ moves
// through input_ as bytes are consumed. A container is opened with begin_record or begin_list,
// walked with next_key and read_colon or with next_element, and closed with end_container; depth_
// counts the open ones, so the two ends must pair up. Values in between are taken by the read
// methods or passed over by skip_value, and end_input comes last. Failures travel as JsonError
// with an optional byte offset, which fix_position fills in and to_error turns into a line and
// column.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

// Powers of ten as the compiler rounds their literals. Numbers with a fraction or exponent are
// the significand scaled by one of these, which is how the reference reader rounds them too.
constexpr double POW10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};
// The index into POW10 is the exponent itself, so the count is one more than the largest exponent
// in the table: 309 for 1e308. f64_from_parts relies on this to tell when one scaling step is
// enough.
constexpr std::int32_t POW10_COUNT = static_cast<std::int32_t>(sizeof(POW10) / sizeof(POW10[0]));

bool is_whitespace(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up do not end a run, so multi-byte characters are copied whole and
// parse_string_body checks their encoding at the closing quote.
bool ends_string_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Gives -1 for a byte that is no hex digit; callers must test for that before using the value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether value * 10 + digit would pass `max`.
template <typename T>
bool times_ten_overflows(T value, T digit, T max) {
  // Decides without forming the product, which could wrap. For the 64-bit maximum
  // 18446744073709551615, max / 10 is 1844674407370955161 and max % 10 is 5: after that value a
  // digit 5 still fits and a digit 6 does not.
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// Exponent arithmetic saturates: only gigabytes of digits could reach the limits.
std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  // The sum is formed in 64 bits so that it cannot wrap before it is clamped back to 32.
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// upper_bound finds the first range that starts after `cp`, so the range before it is the only one
// that can hold `cp`. This needs the table sorted by start and without overlaps; the second number
// of a range is its last member, inclusive.
bool hidden_in_debug_text(char32_t cp) {
  const auto* end = std::end(DEBUG_ESCAPE_RANGES);
  const auto* it = std::upper_bound(std::begin(DEBUG_ESCAPE_RANGES), end, cp,
                                    [](char32_t value, const std::uint32_t(&range)[2]) { return value < range[0]; });
  return it != std::begin(DEBUG_ESCAPE_RANGES) && cp <= (*(it - 1))[1];
}

// A string as error texts show it: in double quotes, with \0 \t \r \n \\ \" and every character
// that would not show plainly written as \u{hex}. `utf8` is valid UTF-8.
std::string debug_quote(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Step step = decode_utf8_step(utf8, i);
    const std::size_t length = step.length;
    const char32_t cp = step.code;
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (hidden_in_debug_text(cp)) {
          // A code point has at most six hex digits (10ffff), so the buffer cannot run short.
          // to_chars writes no terminator, which is why the text is appended up to `end`.
          char hex[8];
          const auto end = std::to_chars(hex, hex + sizeof(hex), static_cast<std::uint32_t>(cp), 16).ptr;
          out += "\\u{";
          out.append(hex, end);
          out += '}';
        } else {
          out.append(utf8.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// Shortest round-trip digits of a finite double laid out as the reference reader shows floats:
// plain notation with at least one fractional digit for magnitudes from 1e-5 up to 1e16
// ("1.5", "4294967296.0", "0.0001"), scientific beyond ("1e16", "1.8446744073709552e19", "5e-324").
std::string format_float(double value) {
  // signbit sees the sign of negative zero, which a comparison with 0 would miss, so -0.0 is shown
  // as "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof(buffer), std::fabs(value), std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent10 = 0;
  // from_chars accepts a leading minus but not a plus, so a '+' after the 'e' is stepped over
  // first.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5 to_chars gives "1.2345e+03": the digits are "12345", exponent10 is 3, kk is 4 and k
  // is -1. kk is thus the number of digits before the decimal point, and the branches below choose
  // the layout from it.
  const int kk = exponent10 + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;      // value = digits * 10^k
  // An integral value gets its missing zeros and ".0": 1e15 has the digit "1", kk 16 and k 15. At
  // 1e16 kk is 17, so the scientific branch takes over.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.0001 kk is -3, which puts three zeros between the point and the digit "1". The
    // smallest kk that comes here is -4, for values from 1e-5; 1e-6 has -5 and is shown as "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// For failures found after a value was read, when no particular byte is to blame; fix_position
// supplies the offset later.
JsonError unplaced(std::string message) { return JsonError{std::move(message), std::nullopt}; }

}  // namespace

// A number as the reader classifies it: non-negative integers that fit 64 bits are unsigned,
// negative ones that fit are signed, everything else (fraction, exponent, too large, -0) is a float.
struct JsonReader::Number {
  // `kind` tells which of the three values counts; the others stay 0. The braced initialisers in
  // this file list the fields in declaration order, so reordering the fields changes their
  // meaning.
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::kUnsigned: return "integer `" + std::to_string(unsigned_value) + "`";
      case Kind::kSigned: return "integer `" + std::to_string(signed_value) + "`";
      case Kind::kFloat: break;
    }
    return "floating point `" + format_float(float_value) + "`";
  }
  static Number of_float(double value) { return Number{Kind::kFloat, 0, 0, value}; }
};

JsonReader::JsonReader(std::string_view input) : input_(input) {}

// The cast to unsigned char keeps bytes from 0x80 up positive. Without it, where char is signed,
// byte 0xFF would read as -1 and be taken for the end of the input.
int JsonReader::peek() const {
  return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : -1;
}

// Returns the byte after the whitespace without consuming it, or -1 at the end, so callers can
// decide on it and still blame it through error_at_peek.
int JsonReader::skip_whitespace() {
  int c = peek();
  while (is_whitespace(c)) {
    advance();
    c = peek();
  }
  return c;
}

// Failures caused by a byte already consumed sit at the current offset; failures caused by the
// byte looked at next include that byte.
JsonError JsonReader::error_here(std::string message) const { return JsonError{std::move(message), pos_}; }

// In `{"a" 1}` the colon is missed at offset 5, where the 1 stands, so the error gets offset 6 and
// is shown as column 6. At the end of the input there is no byte to include, and the cap keeps the
// offset at the input's size.
JsonError JsonReader::error_at_peek(std::string message) const {
  return JsonError{std::move(message), std::min(input_.size(), pos_ + 1)};
}

// An offset already set is kept, so the place nearest the failure wins however many callers pass
// the error on.
JsonError JsonReader::fix_position(JsonError error) const {
  if (!error.offset) error.offset = pos_;
  return error;
}

Error JsonReader::to_error(const JsonError& error) const {
  const std::size_t offset = std::min(error.offset.value_or(pos_), input_.size());
  const std::string_view before = input_.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Error{error.message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start),
               ErrorKind::Malformed};
}

// Expects the first letter to be consumed already and takes the remaining ones. A wrong byte is
// consumed before it is reported, so the column points at it. What follows the word is not
// examined: in `nullx` the x is left for the next call to refuse.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = peek();
    if (c < 0) return std::unexpected(error_here(std::string(EOF_VALUE)));
    advance();
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error_here(std::string(EXPECTED_IDENT)));
  }
  return {};
}

// A minus sign must already be consumed; `positive` carries it. The first digit is required here,
// then digits gather in a 64-bit significand until another byte or an overflow decides how to go
// on.
JsonResult<JsonReader::Number> JsonReader::parse_integer(bool positive) {
  const int first = peek();
  if (first < 0) return std::unexpected(error_here(std::string(EOF_VALUE)));
  advance();
  if (first == '0') {
    // Only one leading zero.
    if (is_digit(peek())) return std::unexpected(error_at_peek(std::string(INVALID_NUMBER)));
    return parse_number(positive, 0);
  }
  if (!is_digit(first)) return std::unexpected(error_here(std::string(INVALID_NUMBER)));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    const int c = peek();
    if (!is_digit(c)) return parse_number(positive, significand);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before advance(), so the digit that does not fit is still unread and
    // parse_long_integer counts it. 18446744073709551616 stops at the significand
    // 1844674407370955161 with the 6 pending, and becomes that significand with exponent 1.
    if (times_ten_overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      // Too many digits for 64 bits: the rest is read as a float.
      ASSIGN_OR_RETURN(const double value, parse_long_integer(positive, significand));
      return Number::of_float(value);
    }
    advance();
    significand = significand * 10 + digit;
  }
}

// Reached once the integer digits have ended. A point or an exponent makes the number a float even
// when its value is whole, so `1.0` and `1e2` are never integers to read_unsigned.
JsonResult<JsonReader::Number> JsonReader::parse_number(bool positive, std::uint64_t significand) {
  const int c = peek();
  if (c == '.') {
    ASSIGN_OR_RETURN(const double value, parse_decimal(positive, significand, 0));
    return Number::of_float(value);
  }
  if (c == 'e' || c == 'E') {
    ASSIGN_OR_RETURN(const double value, parse_exponent(positive, significand, 0));
    return Number::of_float(value);
  }
  if (positive) return Number{Number::Kind::kUnsigned, significand, 0, 0};
  // Negation wraps modulo 2^64, and the sign of the result tells whether it fits.
  // 9223372036854775808 becomes the lowest signed value and stays an integer; 9223372036854775809
  // wraps to a positive number and 0 stays 0, so both go on as floats.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  // Below the signed range, and -0 as well, become floats.
  if (negated >= 0) return Number::of_float(-static_cast<double>(significand));
  return Number{Number::Kind::kSigned, 0, negated, 0};
}

// `exponent_before` is the power of ten left over from integer digits that parse_long_integer only
// counted, otherwise 0. Fraction digits join the same significand and lower the exponent by one
// each: 12.50 becomes 1250 with exponent -2.
JsonResult<double> JsonReader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
  advance();  // '.'
  std::int32_t exponent_after = 0;
  for (int c = peek(); is_digit(c); c = peek()) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (times_ten_overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand, saturating_add(exponent_before, exponent_after));
    }
    advance();
    significand = significand * 10 + digit;
    exponent_after = saturating_add(exponent_after, -1);
  }
  if (exponent_after == 0) {
    // At least one digit must follow the point.
    return std::unexpected(error_at_peek(std::string(peek() < 0 ? EOF_VALUE : INVALID_NUMBER)));
  }
  const std::int32_t exponent = saturating_add(exponent_before, exponent_after);
  const int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// The written exponent is added to the one the fraction left behind. 1.5e3 arrives as significand
// 15 with starting exponent -1 and ends as 15 with exponent 2, which is 1500.
JsonResult<double> JsonReader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
  advance();  // 'e' or 'E'
  bool positive_exp = true;
  if (peek() == '+') {
    advance();
  } else if (peek() == '-') {
    advance();
    positive_exp = false;
  }
  const int first = peek();
  if (first < 0) return std::unexpected(error_here(std::string(EOF_VALUE)));
  advance();
  if (!is_digit(first)) return std::unexpected(error_here(std::string(INVALID_NUMBER)));
  std::int32_t exp = first - '0';
  for (int c = peek(); is_digit(c); c = peek()) {
    // Unlike in the significand loops, the digit is consumed before the overflow check, so an
    // out-of-range error lies just after the digit that went too far.
    advance();
    const std::int32_t digit = c - '0';
    if (times_ten_overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  const std::int32_t final_exp = saturating_add(starting_exp, positive_exp ? exp : -static_cast<std::int64_t>(exp));
  return f64_from_parts(positive, significand, final_exp);
}

// Starts at the first digit that did not fit, still unread, and goes on until the integer part
// ends; a fraction or exponent then continues from the raised exponent.
JsonResult<double> JsonReader::parse_long_integer(bool positive, std::uint64_t significand) {
  // Digits past the 64-bit significand only scale it.
  std::int32_t exponent = 0;
  for (;;) {
    const int c = peek();
    if (is_digit(c)) {
      advance();
      exponent = saturating_add(exponent, 1);
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

JsonResult<double> JsonReader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
  // Fraction digits past the 64-bit significand are dropped.
  while (is_digit(peek())) advance();
  const int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

JsonResult<double> JsonReader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  // An exponent beyond 32 bits: infinity is refused, everything else rounds to zero.
  if (!zero_significand && positive_exp) return std::unexpected(error_here(std::string(NUMBER_OUT_OF_RANGE)));
  while (is_digit(peek())) advance();
  return positive ? 0.0 : -0.0;
}

// Scales the significand by a power of ten from the table, in one step where the exponent fits.
// Results too small for a double become zero without an error; only results too large fail.
JsonResult<double> JsonReader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  double value = static_cast<double>(significand);
  for (;;) {
    // Negating in unsigned arithmetic keeps the lowest 32-bit exponent, which saturating_add can
    // produce, from overflowing.
    const std::uint32_t magnitude =
        exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
    if (magnitude < static_cast<std::uint32_t>(POW10_COUNT)) {
      if (exponent >= 0) {
        value *= POW10[magnitude];
        if (std::isinf(value)) return std::unexpected(error_here(std::string(NUMBER_OUT_OF_RANGE)));
      } else {
        value /= POW10[magnitude];
      }
      break;
    }
    // Zero stays zero whatever its exponent, so this test must come before the out-of-range error
    // below. It also ends the loop soon for hugely negative exponents, once the divisions have
    // brought the value down to 0.
    if (value == 0.0) break;
    if (exponent >= 0) return std::unexpected(error_here(std::string(NUMBER_OUT_OF_RANGE)));
    // Takes an exponent below the table in steps of 308. For 5e-324 the first pass gives 5e-308
    // with exponent -16 left, and the second divides by 1e16.
    value /= 1e308;
    exponent += 308;
  }
  return positive ? value : -value;
}

// The number is always read whole before it is judged, so a syntax error in it comes before a
// complaint about type or range, and the message can quote it.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view wanted) {
  const int c = skip_whitespace();
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
  Number number;
  if (c == '-') {
    advance();
    ASSIGN_OR_RETURN(number, parse_integer(false));
  } else if (is_digit(c)) {
    ASSIGN_OR_RETURN(number, parse_integer(true));
  } else {
    return std::unexpected(invalid_type_at_peek(wanted));
  }
  if (number.kind == Number::Kind::kUnsigned && number.unsigned_value <= max) return number.unsigned_value;
  // The wording follows the classification, not the written form. For u32, 4294967296 and -5 are
  // "invalid value: integer", but -0 is "invalid type: floating point `-0.0`", and so is an
  // integer too large for 64 bits, since both were classified as floats.
  const std::string_view problem = number.kind == Number::Kind::kFloat ? "invalid type: " : "invalid value: ";
  return std::unexpected(
      fix_position(unplaced(std::string(problem) + number.describe() + ", expected " + std::string(wanted))));
}

JsonResult<std::uint32_t> JsonReader::read_u32() {
  ASSIGN_OR_RETURN(const std::uint64_t value, read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(value);
}

JsonResult<std::uint64_t> JsonReader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::string> JsonReader::read_string() {
  const int c = skip_whitespace();
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
  if (c != '"') return std::unexpected(invalid_type_at_peek("a string"));
  advance();
  return parse_string_body();
}

// On false only whitespace has been consumed, so the caller can go on to read the real value. The
// end of the input also gives false and is left for that next read to report. Once an n is seen,
// anything but `null` is an error.
JsonResult<bool> JsonReader::read_null() {
  if (skip_whitespace() != 'n') return false;
  advance();
  RETURN_IF_ERROR(parse_ident("ull"));
  return true;
}

// Reads the value that starts at the next byte whole, so that the message can name it.
JsonError JsonReader::invalid_type_at_peek(std::string_view wanted) {
  std::string found;
  switch (const int c = peek()) {
    case 'n':
    case 't':
    case 'f': {
      advance();
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      // When the value itself is malformed, its own syntax error is returned instead of the type
      // mismatch.
      if (auto read = parse_ident(rest); !read) return read.error();
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      if (c == '-') advance();
      auto number = parse_integer(c != '-');
      if (!number) return number.error();
      found = number->describe();
      break;
    }
    case '"': {
      advance();
      auto text = parse_string_body();
      if (!text) return text.error();
      found = "string " + debug_quote(*text);
      break;
    }
    // Containers are named without being read, so the cursor stays on the bracket and the error's
    // offset lies before it, while for the other values it lies after their last byte.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return error_at_peek(std::string(EXPECTED_VALUE));
  }
  return fix_position(unplaced("invalid type: " + found + ", expected " + std::string(wanted)));
}

// The opening quote must already be consumed. Plain runs are copied in one piece and escapes
// decoded between them. UTF-8 is checked once, on the finished text, so that failure is placed
// after the closing quote.
JsonResult<std::string> JsonReader::parse_string_body() {
  std::string out;
  std::size_t run_start = pos_;
  for (;;) {
    while (pos_ < input_.size() && !ends_string_run(static_cast<unsigned char>(input_[pos_]))) ++pos_;
    if (pos_ == input_.size()) return std::unexpected(error_here(std::string(EOF_STRING)));
    const char c = input_[pos_];
    out.append(input_.substr(run_start, pos_ - run_start));
    // The byte that ended the run is consumed before it is examined, so a control character is
    // included in the offset of its error.
    ++pos_;
    if (c == '"') {
      if (!is_valid_utf8(out)) return std::unexpected(error_here(std::string(INVALID_UNICODE)));
      return out;
    }
    if (c != '\\') return std::unexpected(error_here(std::string(CONTROL_CHARACTER)));
    RETURN_IF_ERROR(parse_escape(out));
    run_start = pos_;
  }
}

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return std::unexpected(error_here(std::string(EOF_STRING)));
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(static_cast<unsigned char>(input_[pos_]));
    ++pos_;
    if (digit < 0) return std::unexpected(error_here(std::string(INVALID_ESCAPE)));
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// The backslash must already be consumed. Appends the decoded character to `out` as UTF-8; escapes
// for surrogates are accepted only as a leading and trailing pair, which together make one
// character.
JsonResult<void> JsonReader::parse_escape(std::string& out) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_here(std::string(EOF_STRING)));
  advance();
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here(std::string(INVALID_ESCAPE)));
  }
  ASSIGN_OR_RETURN(const std::uint16_t unit, decode_hex_escape());
  if (unit >= 0xDC00 && unit <= 0xDFFF) return std::unexpected(error_here(std::string(LONE_LEADING_SURROGATE)));
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return {};
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    const int next = peek();
    if (next < 0) return std::unexpected(error_here(std::string(EOF_STRING)));
    advance();
    if (next != expected) return std::unexpected(error_here(std::string(UNEXPECTED_END_OF_HEX_ESCAPE)));
  }
  ASSIGN_OR_RETURN(const std::uint16_t trailing, decode_hex_escape());
  if (trailing < 0xDC00 || trailing > 0xDFFF) {
    return std::unexpected(error_here(std::string(LONE_LEADING_SURROGATE)));
  }
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | static_cast<char32_t>(trailing - 0xDC00)));
  return {};
}

// Skipped strings are checked for their escapes and raw control characters but not decoded; the
// control-character failure sits before the offending byte here, unlike in a decoded string.
JsonResult<void> JsonReader::skip_string_body() {
  for (;;) {
    while (pos_ < input_.size() && !ends_string_run(static_cast<unsigned char>(input_[pos_]))) ++pos_;
    if (pos_ == input_.size()) return std::unexpected(error_here(std::string(EOF_STRING)));
    const char c = input_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return std::unexpected(error_here(std::string(CONTROL_CHARACTER)));
    ++pos_;
    RETURN_IF_ERROR(skip_escape());
  }
}

JsonResult<void> JsonReader::skip_escape() {
  const int c = peek();
  if (c < 0) return std::unexpected(error_here(std::string(EOF_STRING)));
  advance();
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      // Only the four hex digits are required. Nothing is decoded here, so the surrogate pairing
      // that parse_escape insists on is not examined.
      RETURN_IF_ERROR(decode_hex_escape());
      return {};
    }
    default:
      return std::unexpected(error_here(std::string(INVALID_ESCAPE)));
  }
}

// Skipped numbers are checked for their shape only: no range, so no "number out of range".
JsonResult<void> JsonReader::skip_number() {
  // A minus sign must already be consumed. An input that ends here is reported as an invalid
  // number, where parse_integer reports the end of the value.
  const int first = peek();
  if (first >= 0) advance();
  if (first == '0') {
    if (is_digit(peek())) return std::unexpected(error_at_peek(std::string(INVALID_NUMBER)));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) advance();
  } else {
    return std::unexpected(error_here(std::string(INVALID_NUMBER)));
  }
  const int c = peek();
  if (c == '.') return skip_fraction();
  if (c == 'e' || c == 'E') return skip_exponent();
  return {};
}

JsonResult<void> JsonReader::skip_fraction() {
  advance();  // '.'
  bool any_digit = false;
  while (is_digit(peek())) {
    advance();
    any_digit = true;
  }
  // The end of the input after the point also counts as an invalid number here, while
  // parse_decimal tells the two cases apart.
  if (!any_digit) return std::unexpected(error_at_peek(std::string(INVALID_NUMBER)));
  const int c = peek();
  if (c == 'e' || c == 'E') return skip_exponent();
  return {};
}

JsonResult<void> JsonReader::skip_exponent() {
  advance();  // 'e' or 'E'
  if (peek() == '+' || peek() == '-') advance();
  const int first = peek();
  if (first >= 0) advance();
  if (!is_digit(first)) return std::unexpected(error_here(std::string(INVALID_NUMBER)));
  while (is_digit(peek())) advance();
  return {};
}

// Iterative, so that nesting costs heap (one byte a level), not stack. `frames` holds the open
// containers outside `enclosing`, the one whose next value is being read.
JsonResult<void> JsonReader::skip_value() {
  // One pass reads a scalar or an opening bracket, closes what ends there, then reads the next key
  // if an object goes on. In `[1,{"a":2}]` the { pushes the outer [ onto `frames`; after the 2, }
  // closes the object and brings [ back as `frame`, and the final ] finds `frames` empty and
  // returns.
  std::string frames;
  char enclosing = 0;
  for (;;) {
    const int c = skip_whitespace();
    if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
    char frame = 0;
    switch (c) {
      case 'n': advance(); RETURN_IF_ERROR(parse_ident("ull")); break;
      case 't': advance(); RETURN_IF_ERROR(parse_ident("rue")); break;
      case 'f': advance(); RETURN_IF_ERROR(parse_ident("alse")); break;
      case '-': advance(); RETURN_IF_ERROR(skip_number()); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        RETURN_IF_ERROR(skip_number());
        break;
      case '"': advance(); RETURN_IF_ERROR(skip_string_body()); break;
      case '[':
      case '{': {
        // Containers opened in this call are counted on top of depth_, which is not changed here,
        // so the nesting limit is the one enter_container applies.
        const std::size_t open = frames.size() + (enclosing != 0 ? 1 : 0);
        if (static_cast<std::size_t>(depth_) + open + 1 > static_cast<std::size_t>(MAX_DEPTH)) {
          return std::unexpected(error_at_peek(std::string(RECURSION_LIMIT)));
        }
        if (enclosing != 0) frames.push_back(enclosing);
        enclosing = 0;
        advance();
        frame = static_cast<char>(c);
        break;
      }
      default:
        return std::unexpected(error_at_peek(std::string(EXPECTED_VALUE)));
    }

    // False right after an opening bracket, where a value, a key or the closing bracket may come
    // but no comma; true once a value has ended.
    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!frames.empty()) {
        frame = frames.back();
        frames.pop_back();
      } else {
        return {};  // a lone scalar
      }
      accept_comma = true;
    }

    // Close every container that ends here; stop before the next value.
    for (;;) {
      const int next = skip_whitespace();
      // The comma is consumed without looking past it. In `[1,]` the next pass meets the ] and
      // reports an expected value, and `{"a":1,}` fails on the missing key, where next_element and
      // next_key would report a trailing comma.
      if (next == ',' && accept_comma) {
        advance();
        break;
      }
      const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
      if (!closes) {
        if (next < 0) return std::unexpected(error_at_peek(std::string(frame == '[' ? EOF_LIST : EOF_OBJECT)));
        if (accept_comma) {
          return std::unexpected(error_at_peek(
              std::string(frame == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END)));
        }
        break;
      }
      advance();
      // With no outer frame left, the container just closed is the value the call started on.
      if (frames.empty()) return {};
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }

    // An object needs its key and colon consumed before the next pass can read a value, both for
    // the first member and after a comma.
    if (frame == '{') {
      const int quote = skip_whitespace();
      if (quote < 0) return std::unexpected(error_at_peek(std::string(EOF_OBJECT)));
      if (quote != '"') return std::unexpected(error_at_peek(std::string(KEY_MUST_BE_STRING)));
      advance();
      RETURN_IF_ERROR(skip_string_body());
      const int colon = skip_whitespace();
      if (colon < 0) return std::unexpected(error_at_peek(std::string(EOF_OBJECT)));
      if (colon != ':') return std::unexpected(error_at_peek(std::string(EXPECTED_COLON)));
      advance();
    }
    enclosing = frame;
  }
}

// Expects the cursor on the opening bracket. The limit is tested before anything changes, so a
// failure leaves depth_ as it was and needs no end_container; a success needs exactly one.
JsonResult<void> JsonReader::enter_container() {
  if (depth_ >= MAX_DEPTH) return std::unexpected(error_at_peek(std::string(RECURSION_LIMIT)));
  ++depth_;
  advance();
  return {};
}

// Takes a record written either as an object or as an array of its values. The returned shape
// tells the caller how to walk it and must be handed back to end_container, which picks the
// closing bracket by it.
JsonResult<JsonShape> JsonReader::begin_record(std::string_view wanted) {
  const int c = skip_whitespace();
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
  if (c != '[' && c != '{') return std::unexpected(invalid_type_at_peek(wanted));
  RETURN_IF_ERROR(enter_container());
  return c == '[' ? JsonShape::kArray : JsonShape::kObject;
}

// Raises depth_ as begin_record does, so it too must be matched by end_container, with
// JsonShape::kArray.
JsonResult<void> JsonReader::begin_list() {
  const int c = skip_whitespace();
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
  if (c != '[') return std::unexpected(invalid_type_at_peek("a sequence"));
  return enter_container();
}

// `first` must be true when a container is entered and is cleared here. On true the cursor stands
// at the element; on false the ] is still unread, because end_array consumes it.
JsonResult<bool> JsonReader::next_element(bool& first) {
  const int c = skip_whitespace();
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_LIST)));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_at_peek(std::string(EXPECTED_LIST_COMMA_OR_END)));
  advance();
  const int next = skip_whitespace();
  if (next == ']') return std::unexpected(error_at_peek(std::string(TRAILING_COMMA)));
  if (next < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
  return true;
}

// Works like next_element for objects: nullopt leaves the } for end_object. On success the key is
// decoded and consumed, and read_colon must come before its value is read.
JsonResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
  const int c = skip_whitespace();
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_OBJECT)));
  if (c == '}') return std::nullopt;
  if (first) {
    first = false;
    if (c != '"') return std::unexpected(error_at_peek(std::string(KEY_MUST_BE_STRING)));
  } else if (c == ',') {
    advance();
    const int next = skip_whitespace();
    if (next == '}') return std::unexpected(error_at_peek(std::string(TRAILING_COMMA)));
    if (next < 0) return std::unexpected(error_at_peek(std::string(EOF_VALUE)));
    if (next != '"') return std::unexpected(error_at_peek(std::string(KEY_MUST_BE_STRING)));
  } else {
    return std::unexpected(error_at_peek(std::string(EXPECTED_OBJECT_COMMA_OR_END)));
  }
  advance();  // the opening quote
  ASSIGN_OR_RETURN(std::string key, parse_string_body());
  return key;
}

JsonResult<void> JsonReader::read_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    advance();
    return {};
  }
  return std::unexpected(error_at_peek(std::string(c < 0 ? EOF_OBJECT : EXPECTED_COLON)));
}

// Also reached when the caller stopped before the end of the array, as with a record of fixed
// length. If two values were wanted, `[1,2,3]` gives trailing characters at the 3, and `[1,2,]` a
// trailing comma at the bracket.
JsonResult<void> JsonReader::end_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    advance();
    return {};
  }
  if (c == ',') {
    // More values than the record has.
    advance();
    const bool bracket = skip_whitespace() == ']';
    return std::unexpected(error_at_peek(std::string(bracket ? TRAILING_COMMA : TRAILING_CHARACTERS)));
  }
  return std::unexpected(error_at_peek(std::string(c < 0 ? EOF_LIST : TRAILING_CHARACTERS)));
}

JsonResult<void> JsonReader::end_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    advance();
    return {};
  }
  if (c < 0) return std::unexpected(error_at_peek(std::string(EOF_OBJECT)));
  return std::unexpected(error_at_peek(std::string(c == ',' ? TRAILING_COMMA : TRAILING_CHARACTERS)));
}

// Lowers depth_ and tries the closing bracket even when `body` failed. The body's error takes
// precedence over the closing one. If it has no offset, it gets the position reached by the
// closing attempt: for `{}` that is 2, after the brace.
JsonResult<void> JsonReader::end_container(JsonShape shape, JsonResult<void> body) {
  --depth_;
  const JsonResult<void> closing = shape == JsonShape::kArray ? end_array() : end_object();
  if (!body) return std::unexpected(fix_position(body.error()));
  if (!closing) return std::unexpected(fix_position(closing.error()));
  return {};
}

// Call it after the outermost value; only whitespace may remain, so a second value after the first
// is refused.
JsonResult<void> JsonReader::end_input() {
  if (skip_whitespace() >= 0) return std::unexpected(error_at_peek(std::string(TRAILING_CHARACTERS)));
  return {};
}

}  // namespace brisvane
