// Windows keeps the user's persistent environment in the registry (HKCU\Environment).
#include "platform/user_registry.h"

namespace brisvane {

bool user_registry_available() { return true; }

}  // namespace brisvane
