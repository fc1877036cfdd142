// Whether a package's manifest may be applied to an app root with the given marker.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

// A path key inside the inbox ("updata" or below it), which no package may write or delete.
bool is_protected_key(std::string_view key);

// True when `a` equals `b` or `b` lies below `a` ("bin" covers "bin/x.dll", not "binaries").
bool key_covers(std::string_view a, std::string_view b);

// The most bytes a package's inventory may declare, per file and in all: 1 TiB, beyond any
// desktop application. A larger figure is a damaged or hostile manifest, not a volume too small.
inline constexpr std::uint64_t MAX_DECLARED_BYTES = std::uint64_t{1} << 40;

// Checks `manifest` against the installed `marker` and on its own (format, product, channel,
// architecture, no downgrade, safe paths, a stable launcher name, a complete and consistent
// inventory of at most MAX_DECLARED_BYTES ("the package declares more than 1099511627776
// bytes of files"), no file standing where a preserved path's folder belongs, coherent delete
// rules) and, for a delta package (formatVersion 2), validate_delta's rules. Fails with the
// message of the first rule broken.
Status validate_manifest(const UpdateManifest& manifest, const ProductMarker& marker);

}  // namespace brisvane
