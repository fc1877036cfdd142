// Signing test packages the way a publisher does: a key pair, and "{zip}.minisig" beside a ZIP.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A cheap password hardness for tests; minisign and the key's reader take the limits from
// the file.
inline constexpr PasswordHardness QUICK_HARDNESS{524288, 16777216};

// The real minisign tool when it is installed (the Linux test set-up installs it).
std::optional<std::filesystem::path> find_minisign();

// Runs minisign with `args` in `folder`, its standard input fed `input` through /bin/sh (it
// reads a password from a pipe). Its exit code; -1 when it cannot be started.
int run_minisign(const std::filesystem::path& tool, const std::filesystem::path& folder,
                 const std::vector<std::string>& args, const std::string& input = "");

}  // namespace brisvane::testing
