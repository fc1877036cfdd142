// Whether the user's persistent environment lives in a registry that `reg` can query.
#pragma once

namespace brisvane {

// True on Windows (HKCU\Environment); false where no such registry exists.
bool user_registry_available();

}  // namespace brisvane
