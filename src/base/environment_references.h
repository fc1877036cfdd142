// Expanding %NAME% references in a text, as Windows expands a REG_EXPAND_SZ value.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Windows expands such values into at most 32767 UTF-16 units; each takes at most 3 bytes here.
inline constexpr std::size_t MAX_EXPANDED_BYTES = 32767 * 3;

// `text` with each %NAME% replaced by the value `lookup` gives for NAME, scanning once from
// the left; a value is not expanded again. A name `lookup` does not know stays as written,
// percent signs included, and the scan goes on after its closing '%'; so do "%%" and a '%'
// without a partner. Nothing when the result would be longer than MAX_EXPANDED_BYTES.
std::optional<std::string> expand_environment_references(std::string_view text, const EnvironmentLookup& lookup);

}  // namespace brisvane
