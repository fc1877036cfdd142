// The secret key build --sign signs with, and the trusted comment its signature carries.
#include "pack/signing_key.h"

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "signature/minisign_format.h"

namespace brisvane {

// Reads the key file once, asks for a password only if that text says it is encrypted, and then
// parses the same text. File and parsing errors name the key file, while password errors are
// passed on as they are.
Result<KeyPair> load_signing_key(const std::filesystem::path& path, const PasswordSource& password) {
  const std::string shown = path_to_text(path);
  const auto cannot_use = [&](const Error& error) {
    return prefix_error("cannot use the secret key " + shown + ": ", error);
  };
  auto text = read_file_at_most(path, MAX_SECRET_KEY_FILE_BYTES, "the file");
  if (!text) return cannot_use(text.error());
  auto encrypted = secret_key_file_is_encrypted(*text);
  if (!encrypted) return cannot_use(encrypted.error());
  std::optional<std::string> given;
  if (*encrypted) {
    ASSIGN_OR_RETURN(given, obtain_password(password, "Password for " + shown + ": "));
  }
  // For an unencrypted file `given` is still unset, which differs from an empty password.
  auto pair = parse_secret_key_file(*text, given);
  if (!pair) return cannot_use(pair.error());
  return pair;
}

std::string default_trusted_comment(std::uint64_t seconds, const std::filesystem::path& package) {
  // For 1700000000 and "out/app.zip" the middle field is "file:app.zip": the folder is left out.
  return "timestamp:" + std::to_string(seconds) + "\tfile:" + path_to_text(package.filename()) + "\thashed";
}

Status check_trusted_comment(std::string_view comment) {
  if (comment.find_first_of("\r\n") != std::string_view::npos) return make_error("--trusted-comment must be one line");
  // Counts bytes, not characters; exactly 1024 still passes.
  if (comment.size() > MAX_GIVEN_TRUSTED_COMMENT_BYTES) {
    return make_error("--trusted-comment is longer than " + std::to_string(MAX_GIVEN_TRUSTED_COMMENT_BYTES) + " bytes");
  }
  return {};
}

}  // namespace brisvane
