// BLAKE2b-512 of a file's bytes fed in pieces: what a pre-hashed minisign signature signs.
#include "signature/file_hash.h"

#include <sodium.h>

#include "signature/sodium_library.h"

namespace brisvane {

struct FileHasher::State {
  crypto_generichash_state hash;
};

FileHasher::FileHasher() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

FileHasher::~FileHasher() = default;

void FileHasher::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

FileHash FileHasher::finish() {
  FileHash hash{};
  crypto_generichash_final(&state_->hash, hash.data(), hash.size());
  return hash;
}

}  // namespace brisvane
