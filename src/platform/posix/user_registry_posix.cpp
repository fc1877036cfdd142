// POSIX has no persistent per-user environment registry.
#include "platform/user_registry.h"

namespace brisvane {

bool user_registry_available() { return false; }

}  // namespace brisvane
