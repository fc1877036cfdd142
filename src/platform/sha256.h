// Incremental SHA-256 over the platform's crypto library (OpenSSL libcrypto / Windows CNG).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brisvane {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brisvane
