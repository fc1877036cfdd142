// Holding the chosen package from its proof to its extraction, so that what is proved is what
// is installed.
#include "intake/package_hold.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "intake/manifest_reader.h"
#include "intake/pending_proof.h"

namespace brisvane {

namespace {

// Reads `file` from its start with positioned reads, which leave the file position alone: a
// check beside this one reads the same file at the same time.
PackageReader positioned_reader(File& file) {
  return [&file, at = std::uint64_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
    ASSIGN_OR_RETURN(const std::size_t count, file.read_at(at, buffer));
    at += count;
    return count;
  };
}

}  // namespace

Result<PackageProof> hold_package(PackageCandidate& candidate, const std::vector<PublicKey>* keys,
                                  const std::filesystem::path& private_folder,
                                  const std::function<void(std::string_view)>& note) {
  candidate.pending_proof.reset();
  release_package(candidate);
  ASSIGN_OR_RETURN(File opened, File::open_read_held(candidate.zip_path));
  auto package = std::make_shared<File>(std::move(opened));
  ASSIGN_OR_RETURN(const bool changeable, package->may_be_changed_by_others());
  ASSIGN_OR_RETURN(PackageCompanions companions, read_package_companions(candidate.zip_path, keys, note));
  std::optional<PackageSignature> signature = std::move(companions.signature);
  companions.signature.reset();

  std::shared_ptr<PendingPackageProof> pending;
  PackageProof proof;
  if (changeable) {
    // A descriptor keeps reading the same file across renames, but whoever may write the file
    // can still change its bytes in place after they were proved. The proving read then also
    // copies them where nobody else can write, and that copy is what is used from here on, the
    // signature's check included: it starts once the copy is whole, closed and held.
    const std::filesystem::path copy_path = private_folder / std::string(PACKAGE_COPY_NAME);
    ASSIGN_OR_RETURN(File copy, File::create_new(copy_path));
    Result<File> held = [&]() -> Result<File> {
      Result<PackageProof> copied = prove_package_bytes(positioned_reader(*package), companions, note, &copy);
      const Status closed = copy.close();
      if (!copied) return std::unexpected(copied.error());
      RETURN_IF_ERROR(closed);
      proof = *copied;
      return File::open_read_held(copy_path);
    }();
    if (!held) {
      (void)delete_file(copy_path);
      return std::unexpected(held.error());
    }
    package = std::make_shared<File>(std::move(*held));
    if (signature) pending = std::make_shared<PendingPackageProof>(package, 0, std::move(*signature), note);
  } else {
    // Nobody else can change the held bytes: the signature's check reads them beside the
    // sidecar's, each at its own pace.
    if (signature) pending = std::make_shared<PendingPackageProof>(package, 0, std::move(*signature), note);
    if (companions.sidecar_digest) {
      ASSIGN_OR_RETURN(proof, prove_package_bytes(positioned_reader(*package), companions, note, nullptr));
    }
  }

  // The candidate was chosen by the manifest of an earlier read; only the same manifest in the
  // proved bytes lets that choice stand.
  ASSIGN_OR_RETURN(PackageCandidate reread, read_package_manifest(package, candidate.zip_path));
  if (reread.manifest != candidate.manifest || reread.manifest_entry != candidate.manifest_entry) {
    return std::unexpected(Error{"the package changed while it was being checked", ErrorKind::Untrusted});
  }
  candidate.bytes = std::move(package);
  candidate.pending_proof = std::move(pending);
  return proof;
}

Status await_package_proof(const PackageCandidate& candidate) {
  if (!candidate.pending_proof) return {};
  return candidate.pending_proof->wait();
}

void release_package(PackageCandidate& candidate) {
  if (candidate.pending_proof) (void)candidate.pending_proof->wait();
  candidate.bytes.reset();
}

}  // namespace brisvane
