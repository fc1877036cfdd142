// The minisign file formats: public keys, signatures, and the key identifiers that link them.
#include "signature/minisign_format.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "signature/sodium_library.h"

namespace brisvane {
namespace {

// The algorithm bytes that begin a key or a signature.
constexpr std::string_view ED25519 = "Ed";             // keys, and legacy signatures
constexpr std::string_view ED25519_PREHASHED = "ED";  // signatures of the file's BLAKE2b-512

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Decodes a base64 text of exactly `size` bytes; nothing for any other text.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t size) {
  if (!sodium_ready()) return std::nullopt;
  // The spare byte lets a text that is one byte too long decode and then fail the length check;
  // longer ones fail in the decoder.
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding stops without an error at a character outside the alphabet, so `end` must be compared
  // with the end of the text to refuse trailing characters.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// Splits off the first line of `rest`, without its LF and every CR before it, as minisign
// reads its lines (a trusted comment is signed without them).
std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // Without an LF the whole remainder was the line, and `rest` becomes empty, which ends the
  // callers' loops. Further calls then return empty lines.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::unexpected<Error> malformed(std::string message) {
  return std::unexpected(Error{std::move(message), ErrorKind::Malformed});
}

// The target's size decides how many bytes are copied; the source must have at least that many.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::uint8_t* source) {
  std::memcpy(target.data(), source, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  // The id is a little-endian number, so its last byte is printed first: bytes 01 00 00 00 00 00
  // 00 00 give "0000000000000001". The test decrements after comparing, because an unsigned index
  // cannot go below zero.
  for (std::size_t i = id.size(); i-- > 0;) {
    text.push_back(DIGITS[id[i] >> 4]);
    text.push_back(DIGITS[id[i] & 0x0F]);
  }
  return text;
}

std::string to_base64(const std::uint8_t* bytes, std::size_t size) {
  // The encoded length counts the terminating NUL that libsodium writes; the resize below cuts it
  // off. 42 bytes need 56 characters and the NUL.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

Result<PublicKey> parse_public_key_line(std::string_view line) {
  // 42 bytes: the algorithm at 0, the key id at 2 and the key at 10.
  auto bytes = from_base64(line, 2 + 8 + 32);
  if (!bytes || std::memcmp(bytes->data(), ED25519.data(), 2) != 0) return malformed("not a minisign public key");
  PublicKey key;
  copy_into(key.id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

Result<std::vector<PublicKey>> parse_public_keys(std::string_view text) {
  std::vector<PublicKey> keys;
  // Counts skipped lines as well, so the number in an error matches what an editor shows.
  std::size_t number = 0;
  // Editors on Windows often save text with a byte-order mark; minisign reads past it.
  std::string_view rest = text;
  if (rest.starts_with(UTF8_BYTE_ORDER_MARK)) rest.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    ++number;
    // The comment prefix is matched without its trailing space, so a bare "untrusted comment:" is
    // skipped too. Any other line must be a key, and a single bad one fails the whole text.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with("untrusted comment:")) continue;
    auto key = parse_public_key_line(line);
    if (!key) return malformed("line " + std::to_string(number) + ": not a minisign public key");
    keys.push_back(*key);
  }
  if (keys.empty()) return malformed("no public key");
  return keys;
}

std::string format_public_key(const PublicKey& key) {
  std::uint8_t bytes[2 + 8 + 32];
  std::memcpy(bytes, ED25519.data(), 2);
  std::memcpy(bytes + 2, key.id.data(), 8);
  std::memcpy(bytes + 10, key.key.data(), 32);
  // minisign writes the id here as printf's "%" PRIX64 does, without leading zeros.
  std::string id = key_id_text(key.id);
  // "00000000000000A1" becomes "A1". For an id of all zeros the search finds nothing, and the
  // minimum caps the erased part at 15 digits, which leaves one "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  return std::string(UNTRUSTED_PREFIX) + "minisign public key " + id + "\n" + to_base64(bytes, sizeof bytes) + "\n";
}

Result<SignatureFile> parse_signature_file(std::string_view text) {
  // Checked before any line is split or decoded, which bounds the work done for an oversized text.
  if (text.size() > MAX_SIGNATURE_FILE_BYTES) return malformed("invalid signature file: too large");
  std::string_view rest = text;
  // Missing lines come back empty and are refused below, by the prefix checks or by the base64
  // length.
  const std::string_view untrusted = next_line(rest);
  const std::string_view encoded = next_line(rest);
  const std::string_view trusted = next_line(rest);
  const std::string_view encoded_global = next_line(rest);
  if (!untrusted.starts_with(UNTRUSTED_PREFIX)) {
    return malformed("invalid signature file: the first line is not an untrusted comment");
  }
  if (!trusted.starts_with(TRUSTED_PREFIX)) {
    return malformed("invalid signature file: the third line is not a trusted comment");
  }
  SignatureFile signature;
  signature.untrusted_comment = std::string(untrusted.substr(UNTRUSTED_PREFIX.size()));
  signature.trusted_comment = std::string(trusted.substr(TRUSTED_PREFIX.size()));
  if (signature.untrusted_comment.size() > MAX_UNTRUSTED_COMMENT_BYTES ||
      signature.trusted_comment.size() > MAX_TRUSTED_COMMENT_BYTES) {
    return malformed("invalid signature file: a comment is too long");
  }
  // 74 bytes: the algorithm at 0, the key id at 2 and the signature at 10.
  auto bytes = from_base64(encoded, 2 + 8 + 64);
  if (!bytes) return malformed("invalid signature file: the signature is not valid base64 of 74 bytes");
  // A view into `bytes`, valid only as long as that vector is neither changed nor destroyed.
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  if (algorithm != ED25519 && algorithm != ED25519_PREHASHED) {
    return malformed("invalid signature file: unknown signature algorithm");
  }
  // The two algorithms differ only in the case of the second letter, so the comparison has to stay
  // case-sensitive.
  signature.prehashed = algorithm == ED25519_PREHASHED;
  copy_into(signature.key_id, bytes->data() + 2);
  copy_into(signature.signature, bytes->data() + 10);
  auto global = from_base64(encoded_global, 64);
  if (!global) return malformed("invalid signature file: the global signature is not valid base64 of 64 bytes");
  copy_into(signature.global_signature, global->data());
  // Extra line ends after the fourth line are accepted; anything else, even a space, is refused.
  if (rest.find_first_not_of("\r\n") != std::string_view::npos) {
    return malformed("invalid signature file: text after the fourth line");
  }
  return signature;
}

// Writes the four lines that parse_signature_file reads, in the same byte layout. The comments go
// in unchanged and must hold no line breaks, since the parser finds each part by its line; their
// lengths are not checked here.
std::string format_signature_file(const SignatureFile& signature) {
  std::uint8_t bytes[2 + 8 + 64];
  std::memcpy(bytes, (signature.prehashed ? ED25519_PREHASHED : ED25519).data(), 2);
  std::memcpy(bytes + 2, signature.key_id.data(), 8);
  std::memcpy(bytes + 10, signature.signature.data(), 64);
  return std::string(UNTRUSTED_PREFIX) + signature.untrusted_comment + "\n" + to_base64(bytes, sizeof bytes) +
         "\n" + std::string(TRUSTED_PREFIX) + signature.trusted_comment + "\n" +
         to_base64(signature.global_signature.data(), signature.global_signature.size()) + "\n";
}

}  // namespace brisvane
