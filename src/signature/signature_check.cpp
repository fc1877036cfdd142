// Whether a signature file proves that one of the trusted keys signed a file.
#include "signature/signature_check.h"

#include <sodium.h>

#include <algorithm>

#include "signature/sodium_library.h"

namespace brisvane {
namespace {

std::unexpected<Error> untrusted(std::string message) {
  return std::unexpected(Error{std::move(message), ErrorKind::Untrusted});
}

// crypto_sign_verify_detached returns 0 only for a good signature. It takes the signature and key
// as bare pointers, so the fixed array types are what guarantee the 64 and 32 bytes it reads.
bool verifies(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace

// No separator and no "trusted comment: " label goes in; one byte more or less and the global
// signature no longer verifies.
std::string global_signature_message(const SignatureFile& signature) {
  std::string message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  message += signature.trusted_comment;
  return message;
}

Result<PublicKey> find_signing_key(const SignatureFile& signature, std::span<const PublicKey> keys) {
  // The id only picks a candidate and proves nothing until check_signature runs. Should two keys
  // share an id, the first in the list wins.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const PublicKey& candidate) { return candidate.id == signature.key_id; });
  if (key == keys.end()) return untrusted("signed by an unknown key " + key_id_text(signature.key_id));
  if (!signature.prehashed) {
    return untrusted("the signature is in the legacy form: sign the package again with a current minisign or brisvane-pack");
  }
  return *key;
}

Status check_signature(const SignatureFile& signature, const PublicKey& key, const FileHash& hash) {
  // A library that cannot start is reported apart from a mismatch, since nothing was checked.
  if (!sodium_ready()) return make_error("the signature library cannot start");
  const std::string_view hashed(reinterpret_cast<const char*>(hash.data()), hash.size());
  // The plain field comparisons come first and spare the curve work when they fail.
  if (!signature.prehashed || signature.key_id != key.id || !verifies(signature.signature, hashed, key.key) ||
      !verifies(signature.global_signature, global_signature_message(signature), key.key)) {
    return untrusted("signature does not match");
  }
  return {};
}

}  // namespace brisvane
