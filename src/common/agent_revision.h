// The revision of the agent this build makes, which the packages' minUpdaterVersion is
// compared with. The application library ships beside the agent of the same build.
#pragma once

#include <cstdint>

namespace brisvane {

// The highest minUpdaterVersion of a package that this agent installs itself; a package that
// asks for more is handed to the newer agent it carries.
inline constexpr std::uint32_t AGENT_UPDATER_VERSION = 4;

}  // namespace brisvane
