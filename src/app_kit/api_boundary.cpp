// The C boundary of the application library: failures as codes and messages, no exception out.
#include "app_kit/api_boundary.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {

ApiError api_error(const Error& error) {
  switch (error.kind) {
    case ErrorKind::NotFound:
      return {BRISVANE_NOT_FOUND, error.message};
    case ErrorKind::Malformed:
      return {BRISVANE_MALFORMED, error.message};
    // An error kind added later lands here without a compiler warning; give it its own case if
    // applications must tell it apart.
    default:
      return {BRISVANE_SYSTEM_ERROR, error.message};
  }
}

ApiStatus require_pointer(const void* pointer, std::string_view name) {
  if (pointer == nullptr) return std::unexpected(ApiError{BRISVANE_INVALID_ARGUMENT, std::string(name) + " is NULL"});
  return {};
}

ApiStatus require_text(const char* text, std::string_view name) {
  // NULL has to be ruled out first, because turning `text` into a string view for the UTF-8 check
  // measures its length.
  if (ApiStatus given = require_pointer(text, name); !given) return given;
  if (!is_valid_utf8(text)) {
    return std::unexpected(ApiError{BRISVANE_INVALID_ARGUMENT, std::string(name) + " is not valid UTF-8"});
  }
  return {};
}

char* copy_text(const std::string& text) {
  // Uses malloc because the matching release, in free_text and brisvane_text_free, is std::free;
  // memory from new must not be mixed in.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  // The extra byte is the NUL that std::string keeps after its text.
  std::memcpy(copy, text.data(), text.size() + 1);
  return copy;
}

char* copy_text(const std::optional<std::string>& text) { return text ? copy_text(*text) : nullptr; }

void free_text(char*& text) {
  std::free(text);
  text = nullptr;
}

std::string_view fit_message(std::string_view message, std::size_t capacity) {
  if (capacity == 0) return {};
  // Strictly smaller, to leave a byte for the NUL: with capacity 1024, 1023 bytes fit whole and
  // 1024 are cut.
  if (message.size() < capacity) return message;
  std::size_t end = capacity - 1;
  // Step back over continuation bytes to the start of the character that would be cut; a
  // lead byte whose sequence ends before `end` is whole and stays.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(message[start]) & 0xC0) == 0x80 && end - start < 3) --start;
  const unsigned char lead = static_cast<unsigned char>(message[start]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // With capacity 5 and "abc€" (6 bytes), `end` is 4, inside the euro sign. `start` steps back to
  // 3, the lead byte gives length 3, and 3 + 3 > 4, so the result is "abc". An invalid sequence is
  // simply cut at `end`.
  if (start + length > end && is_valid_utf8(message.substr(start, length))) end = start;
  return message.substr(0, end);
}

brisvane_result report_outcome(brisvane_error* error, brisvane_result code, std::string_view message) noexcept {
  if (error != nullptr) {
    error->code = code;
    const std::string_view fitted = fit_message(message, sizeof error->message);
    std::memcpy(error->message, fitted.data(), fitted.size());
    // fit_message returns at most one byte less than the array, so this index stays inside it.
    error->message[fitted.size()] = '\0';
  }
  return code;
}

brisvane_result report_exception(brisvane_error* error) noexcept {
  try {
    // Rethrows the exception being handled in order to sort it by type, so this may be called only
    // from within a catch block; elsewhere it would terminate the program.
    throw;
  } catch (const std::bad_alloc&) {
    return report_outcome(error, BRISVANE_SYSTEM_ERROR, "out of memory");
  } catch (const std::exception& exception) {
    try {
      // Building this text can itself run out of memory. The inner handler then reports a literal,
      // which needs none.
      return report_outcome(error, BRISVANE_SYSTEM_ERROR, "internal error: " + std::string(exception.what()));
    } catch (...) {
      return report_outcome(error, BRISVANE_SYSTEM_ERROR, "out of memory");
    }
  } catch (...) {
    return report_outcome(error, BRISVANE_SYSTEM_ERROR, "internal error");
  }
}

}  // namespace brisvane
