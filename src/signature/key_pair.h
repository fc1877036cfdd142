// Making publisher key pairs and signatures, and minisign's secret key file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "signature/minisign_format.h"

namespace brisvane {

// A secret key with the public key it belongs to.
struct KeyPair {
  PublicKey public_key;
  std::array<std::uint8_t, 64> secret{};  // libsodium's Ed25519 secret key: seed, then public key
};

// How hard the secret key file's password is to guess through: minisign's own scrypt limits.
struct PasswordHardness {
  std::uint64_t ops_limit = 33554432;
  std::uint64_t mem_limit = 1073741824;
};

// A new random key pair with a random id. Fails only when the crypto library cannot start.
Result<KeyPair> generate_key_pair();

// The secret key file as minisign writes it: "untrusted comment: minisign encrypted secret key"
// and one base64 line. With a password the key is encrypted with a key derived by scrypt under
// `hardness`; without one it is stored as minisign -W stores it. Fails when scrypt cannot get
// its memory.
Result<std::string> format_secret_key_file(const KeyPair& pair, const std::optional<std::string>& password,
                                           const PasswordHardness& hardness = {});

// Whether the secret key file is encrypted, that is, needs a password to be read.
Result<bool> secret_key_file_is_encrypted(std::string_view text);

// The key pair of a secret key file, decrypted with `password` when the file is encrypted.
// Fails with "invalid secret key file: {what}", "the secret key file needs a password" or
// "wrong password for the secret key file" (kind Malformed for the format, Untrusted for the
// password).
Result<KeyPair> parse_secret_key_file(std::string_view text, const std::optional<std::string>& password);

// The pre-hashed signature of the file whose BLAKE2b-512 is `hash`, with its trusted comment.
SignatureFile sign_file_hash(const KeyPair& pair, const FileHash& hash, std::string untrusted_comment,
                             std::string trusted_comment);

}  // namespace brisvane
