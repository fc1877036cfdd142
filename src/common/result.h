// Error values: every fallible operation returns Result<T>, an expected value or one English message.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brisvane {

// What a caller may need to decide on, beyond the message: most errors are Other.
enum class ErrorKind {
  Other,
  NotFound,
  AlreadyExists,
  // Another program holds the file open in a way that excludes this access.
  SharingViolation,
  AccessDenied,
  NoSpace,
  // The file is there and readable, but its content is not what its format says: invalid
  // UTF-8, broken JSON, a wrong type, more bytes than such a file may hold.
  Malformed,
  // A package the application's publisher did not sign, or signed for an older build: it may
  // not be installed, but another package may.
  Untrusted,
  // A delta package whose base is not the installed build: a full package is needed.
  WrongBase,
  // A new version that did not confirm its start: it reported a failure, it ended first, or
  // the wait for it ran out. The run's outcome record names which.
  StartRefused,
  StartExited,
  StartTimedOut,
  // A release feed past its expiry time: a feed someone keeps serving after newer ones exist.
  Expired,
  // A release feed older (by its sequence) than one this app root has already accepted.
  RolledBack,
  // A proven release feed that offers nothing for this installation.
  NoUpdate,
};

// One human-readable English message, and the kind of the system error behind it. Callers add
// context by prefixing (the kind stays) and decide on the kind, never on the text.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

// An expected value or its Error. A function's Result must be looked at: dropping one without
// an explicit (void) cast is a compiler warning, so no failure goes unseen by accident.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// "{prefix}{message}": keeps the single-message shape while adding context.
inline std::unexpected<Error> prefix_error(std::string_view prefix, const Error& error) {
  return std::unexpected<Error>(Error{std::string(prefix) + error.message, error.kind});
}

}  // namespace brisvane

#define BRISVANE_CONCAT_INNER(a, b) a##b
#define BRISVANE_CONCAT(a, b) BRISVANE_CONCAT_INNER(a, b)

// Returns the error of a Result-valued expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                       \
  do {                                                              \
    auto&& brisvane_status_ = (expr);                               \
    if (!brisvane_status_) return std::unexpected(brisvane_status_.error()); \
  } while (false)

// Declares or assigns `lhs` from a Result-valued expression, returning its error on failure.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(BRISVANE_CONCAT(brisvane_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                   \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
