// JSON text output: string quoting and the indented writer.
#include "records/json_writer.h"

namespace brisvane {

namespace {

// Appends `c`, escaped when it is a control character below U+0020: \b \f \n \r \t by name,
// the others as \u00XX with lower-case hex.
void append_escaping_control(std::string& out, char c) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  switch (c) {
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      // The cast matters where plain char is signed: a byte of a multi-byte UTF-8 character, such
      // as 0xC3, would otherwise be negative, pass the test below and be escaped instead of
      // copied.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20) {
        out += "\\u00";
        out += HEX_DIGITS[byte >> 4];
        out += HEX_DIGITS[byte & 0xF];
      } else {
        out += c;
      }
    }
  }
}

}  // namespace

std::string json_quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (const char c : utf8) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      // The helper leaves quotation marks and backslashes alone, so both have to be caught above
      // before a byte gets here.
      append_escaping_control(out, c);
    }
  }
  out += '"';
  return out;
}

void append_with_escaped_controls(std::string& out, std::string_view text) {
  for (const char c : text) append_escaping_control(out, c);
}

// Starts the next item of the innermost open container, so one must be open: back() on an empty
// vector is undefined. The first item gets no comma, later ones do. The indent follows the number
// of open containers, so an item two levels deep gets four spaces.
void JsonPrettyWriter::new_line() {
  out_ += non_empty_.back() ? ",\n" : "\n";
  non_empty_.back() = true;
  out_.append(2 * non_empty_.size(), ' ');
}

// An array element starts on a new line; an object value follows its key on the same line.
void JsonPrettyWriter::begin_value() {
  // key() has already written the separator and indent for this value, so only its flag is cleared
  // here. With no container open the value is the outermost one and nothing goes before it.
  if (after_key_) {
    after_key_ = false;
  } else if (!non_empty_.empty()) {
    new_line();
  }
}

void JsonPrettyWriter::begin_object() {
  begin_value();
  out_ += '{';
  // Pushed only after begin_value(), which must mark the parent container, not this new one, as
  // non-empty.
  non_empty_.push_back(false);
}

void JsonPrettyWriter::end_object() {
  // Read before the pop discards it. The indent below then uses the parent's depth, which lines
  // the bracket up with the line that opened the object; an object without members closes on the
  // same line as {}.
  const bool had_members = non_empty_.back();
  non_empty_.pop_back();
  if (had_members) {
    out_ += '\n';
    out_.append(2 * non_empty_.size(), ' ');
  }
  out_ += '}';
}

void JsonPrettyWriter::begin_array() {
  begin_value();
  out_ += '[';
  non_empty_.push_back(false);
}

void JsonPrettyWriter::end_array() {
  const bool had_elements = non_empty_.back();
  non_empty_.pop_back();
  if (had_elements) {
    out_ += '\n';
    out_.append(2 * non_empty_.size(), ' ');
  }
  out_ += ']';
}

void JsonPrettyWriter::key(std::string_view name) {
  // Goes straight to new_line() rather than begin_value(), since a key always takes a line of its
  // own; the flag set at the end keeps its value on that line.
  new_line();
  out_ += json_quote(name);
  out_ += ": ";
  after_key_ = true;
}

void JsonPrettyWriter::string_value(std::string_view utf8) {
  begin_value();
  out_ += json_quote(utf8);
}

void JsonPrettyWriter::unsigned_value(std::uint64_t value) {
  begin_value();
  out_ += std::to_string(value);
}

void JsonPrettyWriter::signed_value(std::int64_t value) {
  begin_value();
  out_ += std::to_string(value);
}

void JsonPrettyWriter::bool_value(bool value) {
  begin_value();
  out_ += value ? "true" : "false";
}

void JsonPrettyWriter::null_value() {
  begin_value();
  out_ += "null";
}

void JsonPrettyWriter::string_or_null(const std::optional<std::string>& utf8) {
  if (utf8) {
    string_value(*utf8);
  } else {
    null_value();
  }
}

void JsonPrettyWriter::unsigned_or_null(const std::optional<std::uint64_t>& value) {
  if (value) {
    unsigned_value(*value);
  } else {
    null_value();
  }
}

}  // namespace brisvane
