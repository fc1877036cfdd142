// brisvane-pack keygen: a new minisign key pair for signing packages, written as two files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "pack/password_source.h"
#include "signature/key_pair.h"

namespace brisvane {

struct KeygenRequest {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
  bool force = false;        // replace files that are there
  bool no_password = false;  // store the secret key unencrypted, as minisign -W does
  PasswordSource password;   // otherwise: where the password comes from
};

struct KeygenSummary {
  PublicKey public_key;
  bool encrypted = false;
};

// Makes a key pair and writes the public key file (format_public_key) and the secret key file
// (format_secret_key_file, encrypted under `hardness` unless `no_password`; on POSIX readable
// by its owner alone). The password is obtained before anything is written; both files are
// written under temporary names and then moved into place. Fails with "{path} already exists
// (use --force to replace it)" without `force`, "cannot write {path}: it is a folder",
// "--public-key and --secret-key name the same file", obtain_password's messages or
// "cannot write {path}: {reason}" (a temporary file's path when that cannot be made).
Result<KeygenSummary> generate_keys(const KeygenRequest& request, const PasswordHardness& hardness);

}  // namespace brisvane
