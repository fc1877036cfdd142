// Whether the installed app is the build a delta package applies to, file by file.
#include "intake/delta_base.h"

#include "base/app_paths.h"
#include "base/digest.h"
#include "intake/delta_validation.h"

namespace brisvane {
namespace {

std::unexpected<Error> wrong_base(const std::string& message) {
  return std::unexpected(Error{message + "; " + std::string(FULL_PACKAGE_NEEDED), ErrorKind::WrongBase});
}

}  // namespace

Status check_delta_base(const UpdateManifest& manifest, const std::filesystem::path& app_root) {
  AppPaths installed(app_root);
  for (const DeltaFile& entry : manifest.delta) {
    auto digest = file_sha256(installed.resolve(entry.path));
    if (!digest) return wrong_base("the installed file " + entry.path + " cannot be read: " + digest.error().message);
    if (!same_digest(*digest, entry.base_sha256)) {
      return std::unexpected(Error{"the installed file " + entry.path + " is not this delta package's base: " +
                                       std::string(FULL_PACKAGE_NEEDED),
                                   ErrorKind::WrongBase});
    }
  }
  return {};
}

}  // namespace brisvane
