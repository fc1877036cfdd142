// Strict JSON reader for the agent's records: one value from a byte buffer, with exact error texts and positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// A reader failure. `offset` is the byte offset its line and column are computed from. Failures
// raised by a record's own rules (missing or duplicate field, short array) have no offset until
// the record that encloses them is closed by end_container, which gives them the position there.
struct JsonError {
  std::string message;
  std::optional<std::size_t> offset;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// The two forms a record may take: an array of its values in order, or an object.
enum class JsonShape { kArray, kObject };

// Reads one JSON text front to back. Every read first skips space, tab, line feed and carriage
// return. Safe on any input: malformed, truncated or deeply nested text fails with a message,
// and no input recurses deeper than the records' own fixed nesting.
class JsonReader {
 public:
  // Arrays and objects may nest this deep, counting the record's own brackets; one more fails.
  static constexpr int MAX_DEPTH = 128;

  explicit JsonReader(std::string_view input);

  // Typed reads. A value of another JSON type is read whole and fails with
  // "invalid type: {found}, expected {wanted}"; an integer out of the type's range fails with
  // "invalid value: integer `{n}`, expected u32" (or u64); malformed text fails with its syntax message.
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint64_t> read_u64();
  JsonResult<std::string> read_string();

  // For a value that may be null: consumes a `null` and returns true; otherwise consumes nothing
  // but white space and returns false. Fails on a word that starts with 'n' but is not null.
  JsonResult<bool> read_null();

  // Skips one well-formed value of any type, however nested (up to MAX_DEPTH).
  JsonResult<void> skip_value();

  // Opens a record: consumes '[' or '{' and says which. Any other value fails with the
  // invalid-type message naming `wanted` (e.g. "struct ManifestFile").
  JsonResult<JsonShape> begin_record(std::string_view wanted);

  // Opens a list: consumes '['. Any other value fails with the invalid-type message ("a sequence").
  JsonResult<void> begin_list();

  // Inside an array: true when another element follows (its separating comma consumed), false at
  // the closing bracket (not consumed). `first` must start true for each array.
  JsonResult<bool> next_element(bool& first);

  // Inside an object: the next key, read whole, or nullopt at the closing brace (not consumed).
  // `first` must start true for each object.
  JsonResult<std::optional<std::string>> next_key(bool& first);

  // Consumes the colon between a key and its value.
  JsonResult<void> read_colon();

  // Closes the array or object opened last; `body` is the outcome of reading its contents. The
  // closing bracket is looked for even after a failed body, so that a failure without a position
  // gets the position just after it. Returns the body's failure first, else the closing failure.
  JsonResult<void> end_container(JsonShape shape, JsonResult<void> body);

  // After the top value only white space may remain; anything else is "trailing characters".
  JsonResult<void> end_input();

  // The whole message "{message} at line {line} column {column}" (lines from 1; the column is the
  // number of bytes read on that line), of kind Malformed. A failure without offset is placed at
  // the current position.
  Error to_error(const JsonError& error) const;

 private:
  struct Number;

  int peek() const;  // next byte, or -1 at the end
  int skip_whitespace();
  void advance() { ++pos_; }
  JsonError error_here(std::string message) const;
  JsonError error_at_peek(std::string message) const;
  JsonError fix_position(JsonError error) const;

  JsonResult<void> parse_ident(std::string_view rest);
  JsonResult<Number> parse_integer(bool positive);
  JsonResult<Number> parse_number(bool positive, std::uint64_t significand);
  JsonResult<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
  JsonResult<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
  JsonResult<double> parse_long_integer(bool positive, std::uint64_t significand);
  JsonResult<double> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
  JsonResult<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  JsonResult<double> f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view wanted);

  JsonResult<std::string> parse_string_body();
  JsonResult<void> parse_escape(std::string& out);
  JsonResult<std::uint16_t> decode_hex_escape();
  JsonResult<void> skip_string_body();
  JsonResult<void> skip_escape();
  JsonResult<void> skip_number();
  JsonResult<void> skip_fraction();
  JsonResult<void> skip_exponent();

  JsonError invalid_type_at_peek(std::string_view wanted);
  JsonResult<void> enter_container();
  JsonResult<void> end_array();
  JsonResult<void> end_object();

  std::string_view input_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace brisvane
