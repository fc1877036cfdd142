// The one start of libsodium that every use of it goes through.
#include "signature/sodium_library.h"

#include <sodium.h>

namespace brisvane {

bool sodium_ready() {
  // sodium_init is safe to call from several threads and returns 1 once it has run.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Status random_bytes(std::span<std::uint8_t> bytes) {
  if (!sodium_ready()) return make_error("the crypto library cannot start");
  randombytes_buf(bytes.data(), bytes.size());
  return {};
}

}  // namespace brisvane
