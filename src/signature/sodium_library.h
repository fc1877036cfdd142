// The one start of libsodium that every use of it goes through.
#pragma once

namespace brisvane {

// Initialises libsodium once per process (thread-safe); false when it cannot start, in which
// case no signature can be checked or made.
bool sodium_ready();

}  // namespace brisvane
