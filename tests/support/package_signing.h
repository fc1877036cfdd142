// Signing test packages the way a publisher does: a key pair, and "{zip}.minisig" beside a ZIP.
#pragma once

#include <filesystem>
#include <string>

#include "signature/key_pair.h"

namespace brisvane::testing {

// A new key pair; aborts the test binary when none can be made.
KeyPair make_key_pair();

// The BLAKE2b-512 of the file's bytes; aborts the test binary when it cannot be read.
FileHash hash_of_file(const std::filesystem::path& path);

// Writes "{zip}.minisig": the pre-hashed signature of the ZIP by `pair`.
void sign_package(const std::filesystem::path& zip, const KeyPair& pair,
                  const std::string& trusted_comment = "timestamp:1700000000\tfile:package.zip");

// Writes `folder`/brisvane-update.pub listing the public keys of the pairs given.
void trust_keys(const std::filesystem::path& folder, std::initializer_list<const KeyPair*> pairs);

}  // namespace brisvane::testing
