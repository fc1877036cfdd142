// The two families of archive error texts: "invalid Zip archive: ..." and "unsupported Zip archive: ...".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace brisvane {

// The archive breaks the format: "invalid Zip archive: {detail}".
inline std::unexpected<Error> invalid_zip(std::string_view detail) {
  return make_error("invalid Zip archive: " + std::string(detail));
}

// The archive is well-formed but uses a feature this reader lacks: "unsupported Zip archive: {detail}".
inline std::unexpected<Error> unsupported_zip(std::string_view detail) {
  return make_error("unsupported Zip archive: " + std::string(detail));
}

}  // namespace brisvane
