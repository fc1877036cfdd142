// brisvane-pack keygen: a new minisign key pair for signing packages, written as two files.
#include "pack/key_generation.h"

#include <system_error>

#include "base/path_ops.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

Status check_target(const std::filesystem::path& path, bool force) {
  if (is_folder(path)) return make_error("cannot write " + path_to_text(path) + ": it is a folder");
  if (!force && file_status(path, /*follow_links=*/false)) {
    return make_error(path_to_text(path) + " already exists (use --force to replace it)");
  }
  return {};
}

// Writes `bytes` under a temporary name beside `path` and moves it into place.
Status write_key_file(const std::filesystem::path& path, std::string_view bytes, bool secret) {
  const std::filesystem::path temp = with_suffix(path, ".tmp-" + std::to_string(current_pid()));
  const Status created = secret ? create_private_file(temp, bytes) : create_new_file(temp, bytes);
  if (!created) return make_error("cannot write " + path_to_text(temp) + ": " + created.error().message);
  if (Status moved = rename_replace(temp, path); !moved) {
    (void)delete_file(temp);
    return make_error("cannot write " + path_to_text(path) + ": " + moved.error().message);
  }
  return {};
}

// Whether two paths name one file, as far as their text tells (neither need exist yet).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ignored;
  return std::filesystem::absolute(a, ignored).lexically_normal() ==
         std::filesystem::absolute(b, ignored).lexically_normal();
}

}  // namespace

Result<KeygenSummary> generate_keys(const KeygenRequest& request, const PasswordHardness& hardness) {
  if (same_path(request.public_key, request.secret_key)) {
    return make_error("--public-key and --secret-key name the same file");
  }
  RETURN_IF_ERROR(check_target(request.public_key, request.force));
  RETURN_IF_ERROR(check_target(request.secret_key, request.force));
  std::optional<std::string> password;
  if (!request.no_password) {
    ASSIGN_OR_RETURN(password, obtain_password(request.password, "Password for the new secret key: "));
  }
  ASSIGN_OR_RETURN(const KeyPair pair, generate_key_pair());
  ASSIGN_OR_RETURN(const std::string secret_text, format_secret_key_file(pair, password, hardness));
  // The secret key first: a public key must never stand without the key that signs for it.
  RETURN_IF_ERROR(write_key_file(request.secret_key, secret_text, /*secret=*/true));
  RETURN_IF_ERROR(write_key_file(request.public_key, format_public_key(pair.public_key), /*secret=*/false));
  return KeygenSummary{pair.public_key, password.has_value()};
}

}  // namespace brisvane
