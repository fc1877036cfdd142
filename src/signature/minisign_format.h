// The minisign file formats: public keys, signatures, and the key identifiers that link them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brisvane {

// The eight bytes that name a key pair. minisign prints them as the little-endian 64-bit
// number they hold, in 16 upper-case hex digits.
using KeyId = std::array<std::uint8_t, 8>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
// The BLAKE2b-512 of a signed file: what a pre-hashed signature signs.
using FileHash = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId id{};
  Ed25519PublicKey key{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// A ".minisig" file. `prehashed` is false for the legacy form, which signs the file's bytes
// themselves rather than their BLAKE2b-512.
struct SignatureFile {
  std::string untrusted_comment;  // the text after "untrusted comment: "
  bool prehashed = true;
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  // Signs `signature` followed by the trusted comment's bytes, so the comment cannot change.
  Ed25519Signature global_signature{};
  friend bool operator==(const SignatureFile&, const SignatureFile&) = default;
};

// Longest comment lines minisign writes and reads; a signature file is at most about this big.
inline constexpr std::size_t MAX_UNTRUSTED_COMMENT_BYTES = 1024;
inline constexpr std::size_t MAX_TRUSTED_COMMENT_BYTES = 8192;
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 16384;
// A key file holds a handful of keys; this is far more than any rotation needs.
inline constexpr std::size_t MAX_PUBLIC_KEY_FILE_BYTES = 65536;

// "A5C1BAFD7B2D41CC": the id as minisign shows it.
std::string key_id_text(const KeyId& id);

// Every public key of a key file: lines beginning "untrusted comment:" and blank lines are
// skipped, every other line must be one base64 key of the Ed25519 kind. As for minisign, the
// file may begin with a UTF-8 byte-order mark and a line may end in any number of CRs before
// its LF; a space or tab around a key is refused, as minisign refuses it. Fails (kind
// Malformed) with "line {n}: not a minisign public key" or "no public key".
Result<std::vector<PublicKey>> parse_public_keys(std::string_view text);

// One public key decoded from its base64 line (as given to `minisign -P`).
Result<PublicKey> parse_public_key_line(std::string_view line);

// "untrusted comment: minisign public key {ID}\n{base64}\n", as minisign writes it: the ID
// without leading zeros ("4B1A7AB15EF924F" where key_id_text gives "04B1A7AB15EF924F").
std::string format_public_key(const PublicKey& key);

// The four lines of a signature file, each ending in LF or CR LF (the last may have none).
// Fails (kind Malformed) with "invalid signature file: {what}".
Result<SignatureFile> parse_signature_file(std::string_view text);

// The signature file as minisign writes it: four lines, each ending in LF.
std::string format_signature_file(const SignatureFile& signature);

// Standard base64 with padding, as minisign's files use.
std::string to_base64(const std::uint8_t* bytes, std::size_t size);

}  // namespace brisvane
