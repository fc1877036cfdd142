// Where brisvane-pack takes a secret key's password from: an environment variable or the terminal.
#include "pack/password_source.h"

#include "platform/environment.h"
#include "platform/password_prompt.h"

namespace brisvane {

// Takes the password from the named variable if there is one and never falls back to the terminal
// when that variable is unset or empty. Otherwise it prompts, and a new key's password must be
// typed twice.
Result<std::string> obtain_password(const PasswordSource& source, std::string_view prompt) {
  if (source.env_name) {
    const std::optional<std::string> value = get_env(*source.env_name);
    const std::string named = "the environment variable " + *source.env_name + " named by --password-env";
    if (!value) return make_error(named + " is not set");
    if (value->empty()) return make_error(named + " is empty");
    return *value;
  }
  const auto asked = [&](std::string_view text) -> Result<std::string> {
    auto password = read_password(text);
    // Only NotFound, the case of no terminal, adds the advice about options; other prompt errors
    // keep their own text.
    if (!password && password.error().kind == ErrorKind::NotFound) {
      return make_error("cannot ask for the password: " + password.error().message + "; use --password-env NAME" +
                        (source.new_password ? " or --no-password" : ""));
    }
    if (!password) return prefix_error("cannot ask for the password: ", password.error());
    return password;
  };
  ASSIGN_OR_RETURN(std::string password, asked(prompt));
  // An existing key's password is returned as typed, even when empty.
  if (!source.new_password) return password;
  // Checked before the second prompt, so an empty entry fails at once.
  if (password.empty()) return make_error("the password is empty; use --no-password for a key without one");
  ASSIGN_OR_RETURN(const std::string again, asked("Password again: "));
  if (again != password) return make_error("the passwords do not match");
  return password;
}

}  // namespace brisvane
