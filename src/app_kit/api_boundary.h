// The C boundary of the application library: failures as codes and messages, no exception out.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_kit/brisvane_app.h"
#include "common/result.h"

namespace brisvane {

// A failed call as the application sees it: its code and one English sentence.
struct ApiError {
  brisvane_result code = BRISVANE_SYSTEM_ERROR;
  std::string message;
};

using ApiStatus = std::expected<void, ApiError>;

// The code of a project error: NotFound is BRISVANE_NOT_FOUND, Malformed is
// BRISVANE_MALFORMED, every other kind is BRISVANE_SYSTEM_ERROR. The message is kept.
ApiError api_error(const Error& error);

// Fails with BRISVANE_INVALID_ARGUMENT "{name} is NULL" when `pointer` is NULL.
ApiStatus require_pointer(const void* pointer, std::string_view name);

// Fails as require_pointer does for NULL, and with "{name} is not valid UTF-8" for such a text.
ApiStatus require_text(const char* text, std::string_view name);

// The longest start of `message` that fits `capacity` bytes with its NUL and ends at a
// character boundary (a malformed sequence counts as one character per byte).
std::string_view fit_message(std::string_view message, std::size_t capacity);

// A C copy of `text` for the application, released by free_text. Throws std::bad_alloc when
// memory is exhausted (api_call reports it).
char* copy_text(const std::string& text);
// NULL for no text.
char* copy_text(const std::optional<std::string>& text);
// Frees a copy_text result and sets the pointer to NULL; NULL is fine.
void free_text(char*& text);

// Runs `body` and reports its outcome through `error` (when not NULL): the code and the
// message cut by fit_message, or BRISVANE_OK and an empty message. Nothing thrown leaves: an
// exhausted memory is BRISVANE_SYSTEM_ERROR "out of memory", any other exception
// BRISVANE_SYSTEM_ERROR "internal error: {what}".
template <typename Body>
brisvane_result api_call(brisvane_error* error, Body&& body) noexcept;

// Fills `error` (when not NULL) with `code` and the message cut to fit. Never fails.
brisvane_result report_outcome(brisvane_error* error, brisvane_result code, std::string_view message) noexcept;

// The message of a caught exception, without letting another one escape.
brisvane_result report_exception(brisvane_error* error) noexcept;

template <typename Body>
brisvane_result api_call(brisvane_error* error, Body&& body) noexcept {
  try {
    ApiStatus outcome = body();
    if (outcome) return report_outcome(error, BRISVANE_OK, "");
    return report_outcome(error, outcome.error().code, outcome.error().message);
  } catch (...) {
    return report_exception(error);
  }
}

}  // namespace brisvane
