// Proving a chosen package before anything runs: its checksum sidecar and, when the application
// trusts publisher keys, its signature, both from one read of the package.
#include "intake/package_check.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/digest.h"
#include "base/path_ops.h"
#include "intake/paired_work.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "records/agent_log.h"
#include "signature/file_hash.h"
#include "signature/signature_check.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {
namespace {

// The first white-space-separated word of a UTF-8 file, read in chunks so that a sidecar of
// any size costs bounded memory. The whole file is still checked to be UTF-8. A word longer
// than any digest is cut after DIGEST_TEXT_LIMIT bytes (it is refused either way).
Result<std::string> first_word_of_utf8_file(const std::filesystem::path& path) {
  constexpr std::size_t DIGEST_TEXT_LIMIT = 65;
  constexpr char NOT_UTF8[] = "stream did not contain valid UTF-8";
  constexpr std::uint64_t ASCII_MASK = 0x8080808080808080ull;
  enum class Place { Before, Inside, After } place = Place::Before;
  std::string word;
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string data;
  std::string buffer(64 * 1024, '\0');
  while (true) {
    ASSIGN_OR_RETURN(const std::size_t got, file.read(buffer));
    const bool at_end = got == 0;
    data.append(buffer, 0, got);
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (place == Place::After) {
        // Past the word only validity matters, and ASCII is always valid: skip it eight
        // bytes at a time.
        while (data.size() - pos >= 8) {
          std::uint64_t eight;
          std::memcpy(&eight, data.data() + pos, 8);
          if ((eight & ASCII_MASK) != 0) break;
          pos += 8;
        }
        if (pos == data.size()) break;
        if (static_cast<unsigned char>(data[pos]) < 0x80) {
          ++pos;
          continue;
        }
      }
      const Utf8Step step = decode_utf8_step(data, pos);
      if (!step.valid) {
        // A sequence cut by the chunk's end is completed by the next read.
        if (!at_end && pos + step.length == data.size()) break;
        return make_error(NOT_UTF8);
      }
      const bool space = is_unicode_white_space(step.code);
      if (place == Place::Before && !space) place = Place::Inside;
      if (place == Place::Inside) {
        if (space) {
          place = Place::After;
        } else if (word.size() < DIGEST_TEXT_LIMIT) {
          word.append(data, pos, std::min(step.length, DIGEST_TEXT_LIMIT - word.size()));
        }
      }
      pos += step.length;
    }
    data.erase(0, pos);
    if (at_end) return word;
  }
}

// The digest the sidecar names; nothing (noted) when the package has no sidecar.
Result<std::optional<std::string>> read_sidecar(const std::filesystem::path& zip,
                                                const std::function<void(std::string_view)>& note) {
  const std::filesystem::path sidecar = with_suffix(zip, SIDECAR_SUFFIX);
  // Only a name with nothing behind it is an absent sidecar: a FIFO or a device there is
  // refused when it is opened, never read or taken for no sidecar at all.
  if (!file_status(sidecar)) {
    note("[verify] ZIP checksum sidecar is absent; relying on the internal file inventory");
    return std::nullopt;
  }
  ASSIGN_OR_RETURN(std::string word, first_word_of_utf8_file(sidecar));
  if (!is_digest_text(word)) return make_error("invalid ZIP SHA-256 sidecar");
  return std::optional<std::string>(std::move(word));
}

std::unexpected<Error> untrusted(const Error& error) {
  return std::unexpected(Error{error.message, ErrorKind::Untrusted});
}

}  // namespace

Result<PackageSignature> read_package_signature(const std::filesystem::path& zip, const std::vector<PublicKey>& keys) {
  const std::filesystem::path path = with_suffix(zip, SIGNATURE_SUFFIX);
  if (!file_status(path)) return untrusted(Error{"no signature"});
  auto text = read_file_at_most(path, MAX_SIGNATURE_FILE_BYTES, "invalid signature file: the file");
  if (!text) return untrusted(text.error());
  auto signature = parse_signature_file(*text);
  if (!signature) return untrusted(signature.error());
  ASSIGN_OR_RETURN(PublicKey key, find_signing_key(*signature, keys));
  return PackageSignature{std::move(*signature), key};
}

Result<std::vector<PublicKey>> read_key_file(const std::filesystem::path& path) {
  auto keys = [&]() -> Result<std::vector<PublicKey>> {
    ASSIGN_OR_RETURN(const std::string text, read_file_at_most(path, MAX_PUBLIC_KEY_FILE_BYTES, "the file"));
    return parse_public_keys(text);
  }();
  if (!keys) return prefix_error("cannot read the trusted keys " + path_to_text(path) + ": ", keys.error());
  return keys;
}

Result<std::optional<std::vector<PublicKey>>> read_trusted_keys(const std::filesystem::path& app_root) {
  auto keys = read_key_file(app_root / std::string(TRUSTED_KEYS_FILE_NAME));
  if (!keys && keys.error().kind == ErrorKind::NotFound) return std::nullopt;
  if (!keys) return std::unexpected(keys.error());
  return std::optional<std::vector<PublicKey>>(std::move(*keys));
}

Result<PackageProof> prove_package(const std::filesystem::path& zip, const std::vector<PublicKey>* keys,
                                   const std::function<void(std::string_view)>& note) {
  ASSIGN_OR_RETURN(File file, File::open_read(zip));
  return prove_open_package(file, zip, keys, note, nullptr);
}

Result<PackageCompanions> read_package_companions(const std::filesystem::path& zip,
                                                  const std::vector<PublicKey>* keys,
                                                  const std::function<void(std::string_view)>& note) {
  PackageCompanions companions;
  if (keys != nullptr) {
    ASSIGN_OR_RETURN(PackageSignature found, read_package_signature(zip, *keys));
    companions.signature = std::move(found);
  }
  ASSIGN_OR_RETURN(companions.sidecar_digest, read_sidecar(zip, note));
  return companions;
}

std::string signed_by_note(const PublicKey& key) { return "[verify] signed by the trusted key " + key_id_text(key.id); }

Result<PackageProof> prove_open_package(File& file, const std::filesystem::path& zip,
                                        const std::vector<PublicKey>* keys,
                                        const std::function<void(std::string_view)>& note, File* copy) {
  ASSIGN_OR_RETURN(const PackageCompanions companions, read_package_companions(zip, keys, note));
  if (!companions.sidecar_digest && !companions.signature && copy == nullptr) return PackageProof{};
  return prove_package_bytes([&file](std::span<char> buffer) { return file.read(buffer); }, companions, note, copy);
}

Result<PackageProof> prove_package_bytes(const PackageReader& read, const PackageCompanions& companions,
                                         const std::function<void(std::string_view)>& note, File* copy) {
  // One pass feeds both digests, each block to both at once when a second thread can take
  // the SHA-256: the signature's BLAKE2b then adds only what it takes beyond it. The copy
  // receives the very blocks that were digested.
  const auto buffer = std::make_unique_for_overwrite<char[]>(DIGEST_BUFFER_SIZE);
  std::optional<Sha256> sha256;
  std::optional<FileHasher> hasher;
  if (companions.sidecar_digest) sha256.emplace();
  if (companions.signature) hasher.emplace();
  std::optional<PairedWorker> worker;
  if (sha256 && hasher) worker.emplace();
  const bool paired = worker && worker->running();
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t count, read(std::span<char>(buffer.get(), DIGEST_BUFFER_SIZE)));
    if (count == 0) break;
    const std::string_view bytes(buffer.get(), count);
    if (paired) {
      worker->start([&sha256, bytes] { sha256->update(bytes); });
      hasher->update(bytes);
      worker->wait();
    } else {
      if (sha256) sha256->update(bytes);
      if (hasher) hasher->update(bytes);
    }
    if (copy != nullptr) RETURN_IF_ERROR(copy->write_all(bytes));
    heartbeat();
  }
  if (sha256 && !same_digest(to_hex(sha256->finish()), *companions.sidecar_digest)) {
    return make_error("ZIP SHA-256 does not match its sidecar");
  }
  PackageProof proof;
  proof.sidecar = companions.sidecar_digest.has_value();
  if (companions.signature) {
    const PackageSignature& signature = *companions.signature;
    RETURN_IF_ERROR(check_signature(signature.signature, signature.key, hasher->finish()));
    note(signed_by_note(signature.key));
    proof.signed_by = signature.key;
  }
  return proof;
}

Status verify_package(const std::filesystem::path& zip, const std::vector<PublicKey>* keys) {
  RETURN_IF_ERROR(prove_package(zip, keys, append_log));
  return {};
}

}  // namespace brisvane
