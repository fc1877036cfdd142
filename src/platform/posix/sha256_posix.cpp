// SHA-256 over OpenSSL libcrypto's EVP interface, which picks the SHA-NI / AVX code paths.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace brisvane {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

namespace {

// EVP calls fail only when memory runs out or libcrypto is broken; there is no error to hand
// back from a constructor or update, and a wrong digest must never be produced.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) std::abort();
  require(EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::string_view bytes) {
  require(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->context, digest.data(), &length));
  if (length != digest.size()) std::abort();
  return digest;
}

}  // namespace brisvane
