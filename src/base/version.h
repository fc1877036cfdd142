// Version order and architecture names of packages and installations.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace brisvane {

// The architecture this agent is built for.
inline constexpr std::string_view AGENT_ARCH = "x64";

// Orders two version texts by their runs of ASCII digits, compared as unsigned 64-bit numbers
// position by position (missing positions count as 0, a run too large for 64 bits counts as
// 0); every other character only separates runs. Never fails.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// "x64" for x64 / amd64 / x86_64, "arm64" for arm64 / aarch64 (ASCII case ignored, nothing
// trimmed), "unknown" for every other text.
std::string normalize_arch(std::string_view text);

}  // namespace brisvane
