// Whether a signature file proves that one of the trusted keys signed a file.
#pragma once

#include <span>

#include "common/result.h"
#include "signature/minisign_format.h"

namespace brisvane {

// The trusted key that the signature names, found before any file is hashed. Fails (kind
// Untrusted) with "signed by an unknown key {ID}", or, for the legacy form, which signs the
// whole file rather than its hash, "the signature is in the legacy form: sign the package
// again with a current minisign or brisvane-pack".
Result<PublicKey> find_signing_key(const SignatureFile& signature, std::span<const PublicKey> keys);

// Checks that `key` made `signature` for the file whose BLAKE2b-512 is `hash`, and made its
// global signature over the signature and the trusted comment. Fails (kind Untrusted) with
// "signature does not match".
Status check_signature(const SignatureFile& signature, const PublicKey& key, const FileHash& hash);

// The bytes the global signature signs: the signature, then the trusted comment.
std::string global_signature_message(const SignatureFile& signature);

}  // namespace brisvane
