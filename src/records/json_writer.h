// JSON text output: string quoting and the indented layout of the records the agent and its tools write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

// `utf8` as a JSON string in double quotes: quotation mark, backslash and the control characters
// below U+0020 escaped (\b \f \n \r \t by name, the others as \u00XX with lower-case hex); every
// other byte, non-ASCII text included, is copied as it is. Never fails.
std::string json_quote(std::string_view utf8);

// Appends `text` with each control character below U+0020 escaped as json_quote escapes it;
// every other byte, quotation marks and backslashes included, is copied as it is. Never fails.
void append_with_escaped_controls(std::string& out, std::string_view text);

// Builds indented JSON text: every array element and object key on its own line, indented two
// spaces a level, "key": value with one space after the colon, empty containers as {} and [],
// and no line break after the last bracket. For example
//   {
//     "transactionId": "1-2",
//     "version": null,
//     "files": []
//   }
// The calls must describe one well-formed value (a value in an object follows its key()); the
// writer does not check them. Never fails.
class JsonPrettyWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string_value(std::string_view utf8);
  void unsigned_value(std::uint64_t value);
  void signed_value(std::int64_t value);
  void bool_value(bool value);
  void null_value();
  // The value when there is one, else null.
  void string_or_null(const std::optional<std::string>& utf8);
  void unsigned_or_null(const std::optional<std::uint64_t>& value);

  // The text written so far; complete once the outermost container is closed.
  const std::string& text() const { return out_; }

 private:
  void begin_value();
  void new_line();

  std::string out_;
  std::vector<bool> non_empty_;  // one entry per open container: whether it holds anything yet
  bool after_key_ = false;
};

}  // namespace brisvane
