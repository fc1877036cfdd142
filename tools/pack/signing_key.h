// The secret key build --sign signs with, and the trusted comment its signature carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pack/password_source.h"
#include "signature/key_pair.h"

namespace brisvane {

// A secret key file is a comment line and one base64 line; anything far larger is not one.
inline constexpr std::uint64_t MAX_SECRET_KEY_FILE_BYTES = 4096;

// The key pair of the minisign secret key file at `path`, decrypted with a password from
// `password` (asked with "Password for {path}: ") when the file is encrypted; an unencrypted
// file asks for none. Fails with "cannot use the secret key {path}: {reason}" for a file that
// cannot be read or is no secret key file, or whose password is wrong (parse_secret_key_file's
// texts), and with obtain_password's messages.
Result<KeyPair> load_signing_key(const std::filesystem::path& path, const PasswordSource& password);

// The trusted comment minisign 0.11 writes: "timestamp:{seconds}\tfile:{file name}\thashed".
std::string default_trusted_comment(std::uint64_t seconds, const std::filesystem::path& package);

// The longest --trusted-comment: a release's comment is one short line, and minisign 0.11
// itself signs no comment much longer than 4 KiB.
inline constexpr std::size_t MAX_GIVEN_TRUSTED_COMMENT_BYTES = 1024;

// A trusted comment given by the user must fit on the signature file's one line. Fails with
// "--trusted-comment must be one line" or "--trusted-comment is longer than 1024 bytes".
Status check_trusted_comment(std::string_view comment);

}  // namespace brisvane
