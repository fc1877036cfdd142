// The rules a delta manifest adds to those of every manifest: a base, and a coherent account of
// how each file it does not carry whole is obtained.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/json_records.h"

namespace brisvane {

inline constexpr std::string_view DELTA_UNCHANGED = "unchanged";
inline constexpr std::string_view DELTA_PATCHED = "patched";

// The message that ends every refusal of a delta package that does not fit the installed app.
inline constexpr std::string_view FULL_PACKAGE_NEEDED = "a full package is needed";

// Checks a formatVersion 2 manifest that passes the rules of every manifest (validate_manifest
// calls this last) against
// the installed `marker`: its base must be the installed version ("this delta package applies
// to {base} but {installed} is installed: a full package is needed"), and each "delta" entry
// must name an inventory file once, with a known source, a base digest, and for a patched file
// a safe patch entry that is no payload file and no other file's patch; an unchanged file keeps
// its digest; the update agent is carried whole, so that it can be handed over to ("a delta
// package carries the update agent whole"), and so is every file under a preserved path, whose
// installed copy is the user's ("a delta package carries a preserved file whole: {path}").
// Fails with the first rule broken.
Status validate_delta(const UpdateManifest& manifest, const ProductMarker& marker);

// The inventory paths, as the manifest spells them, that a delta package takes unchanged from
// the installed app: the files an update from it leaves where they are. Empty for a full package.
std::vector<std::string> unchanged_files(const UpdateManifest& manifest);

}  // namespace brisvane
