// Holding the chosen package from its proof to its extraction, so that what is proved is what
// is installed.
#include "intake/package_hold.h"

#include <memory>
#include <optional>
#include <utility>

#include "intake/manifest_reader.h"

namespace brisvane {

Result<PackageProof> hold_package(PackageCandidate& candidate, const std::vector<PublicKey>* keys,
                                  const std::filesystem::path& private_folder,
                                  const std::function<void(std::string_view)>& note) {
  release_package(candidate);
  ASSIGN_OR_RETURN(File package, File::open_read_held(candidate.zip_path));
  ASSIGN_OR_RETURN(const bool changeable, package.may_be_changed_by_others());

  // A descriptor keeps reading the same file across renames, but whoever may write the file
  // can still change its bytes in place after they were proved. The proving read then also
  // copies them where nobody else can write, and that copy is what is used from here on.
  std::optional<File> copy;
  const std::filesystem::path copy_path = private_folder / std::string(PACKAGE_COPY_NAME);
  if (changeable) {
    ASSIGN_OR_RETURN(File created, File::create_new(copy_path));
    copy.emplace(std::move(created));
  }
  Result<PackageProof> proof = prove_open_package(package, candidate.zip_path, keys, note, copy ? &*copy : nullptr);
  if (copy) {
    Status closed = copy->close();
    if (proof && !closed) proof = std::unexpected(closed.error());
    if (proof) {
      Result<File> held = File::open_read_held(copy_path);
      if (held) {
        package = std::move(*held);
      } else {
        proof = std::unexpected(held.error());
      }
    }
    if (!proof) (void)delete_file(copy_path);
  }
  if (!proof) return proof;

  // The candidate was chosen by the manifest of an earlier read; only the same manifest in the
  // proved bytes lets that choice stand.
  auto held = std::make_shared<File>(std::move(package));
  ASSIGN_OR_RETURN(PackageCandidate reread, read_package_manifest(held, candidate.zip_path));
  if (reread.manifest != candidate.manifest || reread.manifest_entry != candidate.manifest_entry) {
    return std::unexpected(Error{"the package changed while it was being checked", ErrorKind::Untrusted});
  }
  candidate.bytes = std::move(held);
  return proof;
}

void release_package(PackageCandidate& candidate) { candidate.bytes.reset(); }

}  // namespace brisvane
