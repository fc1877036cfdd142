// SHA-256 over Windows CNG (bcrypt), the system's own hash provider.
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace brisvane {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

// CNG fails here only when memory runs out or the provider is missing; there is no error to
// hand back from a constructor or update, and a wrong digest must never be produced.
void require(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  require(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  // A null object buffer lets CNG allocate the hash object itself (Windows 7 and later).
  require(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes a ULONG length.
  constexpr std::size_t MAX_CHUNK = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), MAX_CHUNK);
    require(BCryptHashData(state_->hash,
                           reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                           static_cast<ULONG>(size), 0));
    bytes.remove_prefix(size);
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  require(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  return digest;
}

}  // namespace brisvane
