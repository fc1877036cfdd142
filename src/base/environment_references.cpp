// Expanding %NAME% references in a text, as Windows expands a REG_EXPAND_SZ value.
#include "base/environment_references.h"

namespace brisvane {

std::optional<std::string> expand_environment_references(std::string_view text, const EnvironmentLookup& lookup) {
  std::string expanded;
  std::size_t at = 0;
  // Values may be long and a text may name many, so the result is bounded as it grows.
  auto append = [&expanded](std::string_view piece) {
    if (piece.size() > MAX_EXPANDED_BYTES - expanded.size()) return false;
    expanded += piece;
    return true;
  };
  while (at < text.size()) {
    const std::size_t open = text.find('%', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    if (!append(text.substr(at, open - at))) return std::nullopt;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
    if (!append(value ? std::string_view(*value) : text.substr(open, close - open + 1))) return std::nullopt;
    at = close + 1;
  }
  if (!append(text.substr(at))) return std::nullopt;
  return expanded;
}

}  // namespace brisvane
