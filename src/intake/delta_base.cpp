// Whether the installed app is the build a delta package applies to, file by file.
#include "intake/delta_base.h"

#include <vector>

#include "base/app_paths.h"
#include "base/digest.h"
#include "intake/delta_validation.h"
#include "intake/paired_work.h"

namespace brisvane {

Status check_delta_base(const UpdateManifest& manifest, const std::filesystem::path& app_root) {
  AppPaths installed(app_root);
  std::vector<std::filesystem::path> paths;
  paths.reserve(manifest.delta.size());
  for (const DeltaFile& entry : manifest.delta) paths.push_back(installed.resolve(entry.path));
  // The files are read on two threads; the failure reported is the first in the manifest.
  return first_failure_on_two_threads(paths.size(), [&](std::size_t i) -> Status {
    const DeltaFile& entry = manifest.delta[i];
    auto digest = file_sha256(paths[i]);
    if (!digest) {
      return std::unexpected(Error{"the installed file " + entry.path + " cannot be read: " + digest.error().message +
                                       "; " + std::string(FULL_PACKAGE_NEEDED),
                                   ErrorKind::WrongBase});
    }
    if (!same_digest(*digest, entry.base_sha256)) {
      return std::unexpected(Error{"the installed file " + entry.path + " is not this delta package's base: " +
                                       std::string(FULL_PACKAGE_NEEDED),
                                   ErrorKind::WrongBase});
    }
    return {};
  });
}

}  // namespace brisvane
