// Where brisvane-pack takes a secret key's password from: an environment variable or the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brisvane {

struct PasswordSource {
  // The variable given with --password-env; nothing: ask at the terminal.
  std::optional<std::string> env_name;
  // Asking for a new key's password: it is asked twice and may not be empty.
  bool new_password = false;
};

// The password from the variable, else read at the terminal with `prompt` (read_password).
// Fails with "the environment variable {NAME} named by --password-env is not set" (or "...
// is empty"); at the terminal with "cannot ask for the password: {reason}", adding "; use
// --password-env NAME" (and " or --no-password" for a new key) when there is no terminal,
// and for a new key with "the password is
// empty; use --no-password for a key without one" or "the passwords do not match".
Result<std::string> obtain_password(const PasswordSource& source, std::string_view prompt);

}  // namespace brisvane
