// Whether the installed app is the build a delta package applies to, file by file.
#include "intake/delta_base.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "base/app_paths.h"
#include "base/digest.h"
#include "intake/delta_validation.h"
#include "intake/paired_work.h"

namespace brisvane {
namespace {

// The first of every `stride`-th delta entry from `first` on whose installed file is not its
// base, with the reason; nothing when all are.
std::optional<std::pair<std::size_t, Error>> first_mismatch(const UpdateManifest& manifest,
                                                            const std::filesystem::path& app_root, std::size_t first,
                                                            std::size_t stride) {
  AppPaths installed(app_root);
  for (std::size_t i = first; i < manifest.delta.size(); i += stride) {
    const DeltaFile& entry = manifest.delta[i];
    auto digest = file_sha256(installed.resolve(entry.path));
    if (!digest) {
      return std::pair{i, Error{"the installed file " + entry.path + " cannot be read: " + digest.error().message +
                                    "; " + std::string(FULL_PACKAGE_NEEDED),
                                ErrorKind::WrongBase}};
    }
    if (!same_digest(*digest, entry.base_sha256)) {
      return std::pair{i, Error{"the installed file " + entry.path + " is not this delta package's base: " +
                                    std::string(FULL_PACKAGE_NEEDED),
                                ErrorKind::WrongBase}};
    }
  }
  return std::nullopt;
}

}  // namespace

Status check_delta_base(const UpdateManifest& manifest, const std::filesystem::path& app_root) {
  if (manifest.delta.empty()) return {};
  // The files are read on two threads, alternate entries each; whichever failure comes first
  // in the manifest is the one reported, as a single thread would have found it.
  std::optional<std::pair<std::size_t, Error>> theirs;
  std::optional<std::pair<std::size_t, Error>> ours;
  PairedWorker worker;
  if (worker.running() && manifest.delta.size() > 1) {
    worker.start([&] { theirs = first_mismatch(manifest, app_root, 1, 2); });
    ours = first_mismatch(manifest, app_root, 0, 2);
    worker.wait();
  } else {
    ours = first_mismatch(manifest, app_root, 0, 1);
  }
  if (theirs && (!ours || theirs->first < ours->first)) ours = std::move(theirs);
  if (ours) return std::unexpected(std::move(ours->second));
  return {};
}

}  // namespace brisvane
