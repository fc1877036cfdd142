// Proving a chosen package before anything runs: its checksum sidecar and, when the application
// trusts publisher keys, its signature, both from one read of the package.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/file_system.h"
#include "signature/minisign_format.h"

namespace brisvane {

// The app root's file of publisher keys. Without it no signature is asked for.
inline constexpr std::string_view TRUSTED_KEYS_FILE_NAME = "brisvane-update.pub";

// The files that belong to a package, named by appending these to its full name.
inline constexpr std::string_view SIDECAR_SUFFIX = ".sha256";
inline constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
inline constexpr std::string_view PACKAGE_COMPANION_SUFFIXES[] = {SIDECAR_SUFFIX, SIGNATURE_SUFFIX};

// The publisher keys of the app root's key file; nothing when there is no such file. A key
// file that cannot be read or holds anything but minisign public keys fails with "cannot read
// the trusted keys {path}: {error}": a broken key file must not switch the check off.
Result<std::optional<std::vector<PublicKey>>> read_trusted_keys(const std::filesystem::path& app_root);

// The publisher keys of the key file at `path`, read as read_trusted_keys reads the app
// root's; a missing file fails too (kind NotFound), with the same message form.
Result<std::vector<PublicKey>> read_key_file(const std::filesystem::path& path);

// A package's signature file and the trusted key it names.
struct PackageSignature {
  SignatureFile signature;
  PublicKey key;
};

// Reads "{zip}.minisig" (not the package) and finds its trusted key. Fails (kind Untrusted)
// with "no signature", the signature file's read or format error or find_signing_key's texts.
Result<PackageSignature> read_package_signature(const std::filesystem::path& zip, const std::vector<PublicKey>& keys);

// What proves a package besides its own bytes, read before any of them: the digest its sidecar
// names and, when keys are trusted, its signature with the key that made it.
struct PackageCompanions {
  std::optional<std::string> sidecar_digest;
  std::optional<PackageSignature> signature;
};

// Reads the sidecar (noting its absence) and, when `keys` is given, the signature. Fails as
// read_package_signature does, or with the sidecar's read error or "invalid ZIP SHA-256
// sidecar".
Result<PackageCompanions> read_package_companions(const std::filesystem::path& zip,
                                                  const std::vector<PublicKey>* keys,
                                                  const std::function<void(std::string_view)>& note);

// The next bytes of a package into the buffer; 0 at its end.
using PackageReader = std::function<Result<std::size_t>(std::span<char>)>;

// What a package's check proved.
struct PackageProof {
  bool sidecar = false;                // a sidecar was there, and matched
  std::optional<PublicKey> signed_by;  // with keys: the trusted key whose signature matched
};

// Checks the package against "{zip}.sha256" when that sidecar exists (noting its absence)
// and, when `keys` is given, against "{zip}.minisig", reading the package once for both.
// Sidecar faults fail with the read error, "invalid ZIP SHA-256 sidecar" or "ZIP SHA-256 does
// not match its sidecar". Signature faults fail as read_package_signature does, before the
// package is read, or with check_signature's text (kind Untrusted). The agent's notes
// ("[verify] ...") go to `note`.
Result<PackageProof> prove_package(const std::filesystem::path& zip, const std::vector<PublicKey>* keys,
                                   const std::function<void(std::string_view)>& note);

// The same over the package's open file, read from its current position to its end; `zip`
// names the package and finds its sidecar and signature. With `copy`, every byte read is
// also written there (even when there is nothing to prove), so that the copy holds exactly
// the bytes proved; its write errors fail the proof.
Result<PackageProof> prove_open_package(File& file, const std::filesystem::path& zip,
                                        const std::vector<PublicKey>* keys,
                                        const std::function<void(std::string_view)>& note, File* copy);

// The proof of prove_open_package over bytes that `read` delivers, with its companions already
// read: every chunk feeds the sidecar's SHA-256 and the signature's BLAKE2b (on two threads
// where a second one can be started) and is written to `copy`.
Result<PackageProof> prove_package_bytes(const PackageReader& read, const PackageCompanions& companions,
                                         const std::function<void(std::string_view)>& note, File* copy);

// The note of a signature that was found to match.
std::string signed_by_note(const PublicKey& key);

// prove_package with its notes in the agent's log: the agent's check of the chosen package.
Status verify_package(const std::filesystem::path& zip, const std::vector<PublicKey>* keys);

}  // namespace brisvane
