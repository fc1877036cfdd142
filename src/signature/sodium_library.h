// The one start of libsodium that every use of it goes through.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace brisvane {

// Initialises libsodium once per process (thread-safe); false when it cannot start, in which
// case no signature can be checked or made.
bool sodium_ready();

// Fills `bytes` from the system's cryptographic random source. Fails with "the crypto library
// cannot start" when libsodium cannot.
Status random_bytes(std::span<std::uint8_t> bytes);

}  // namespace brisvane
