// Checking a package the way the agent will: manifest, validation, sidecar, extraction and proof.
#include "pack/package_verifier.h"

#include "base/digest.h"
#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/delta_base.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
#include "intake/package_check.h"
#include "pack/delta_package_check.h"
#include "pack/package_manifest.h"
#include "pack/payload_extraction.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

class ScopedFolder {
 public:
  explicit ScopedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScopedFolder() { (void)remove_path(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The package's size, and its SHA-256 when asked. The size is taken through a handle closed
// at once, so nothing holds the package open once the check is over.
Status measure_package(const VerifyRequest& request, VerifySummary& summary) {
  {
    ASSIGN_OR_RETURN(File package_file, File::open_read(request.package));
    ASSIGN_OR_RETURN(summary.package_size, package_file.size());
  }
  if (request.digest_package) {
    ASSIGN_OR_RETURN(summary.package_sha256, file_sha256(request.package));
  }
  return {};
}

// The keys the signature must match: the key file given, else the app root's as the agent
// reads it; nothing when neither names any.
Result<std::optional<std::vector<PublicKey>>> trusted_keys(const VerifyRequest& request) {
  if (request.public_key) {
    ASSIGN_OR_RETURN(std::vector<PublicKey> keys, read_key_file(*request.public_key));
    return std::optional<std::vector<PublicKey>>(std::move(keys));
  }
  if (request.app_dir) return read_trusted_keys(*request.app_dir);
  return std::nullopt;
}

// The summary once every check passed: what the package holds and what it measures.
Result<VerifySummary> completed_summary(const VerifyRequest& request, PackageCandidate candidate,
                                        ExtractionReport report, VerifySummary summary) {
  summary.manifest = std::move(candidate.manifest);
  summary.manifest_entry = std::move(candidate.manifest_entry);
  summary.methods = std::move(report.methods);
  summary.payload_bytes = report.payload_bytes;
  if (Status measured = measure_package(request, summary); !measured) {
    return prefix_error("cannot read " + path_to_text(request.package) + ": ", measured.error());
  }
  return summary;
}

}  // namespace

Result<VerifySummary> verify_package(const VerifyRequest& request, ProgressMeter& progress) {
  VerifySummary summary;
  // The agent reads and validates every package of the inbox first and checks the sidecar of
  // the chosen one only: a package with faults of both kinds gets the agent's reason here too.
  // A package that cannot be opened at all is named: the system's text alone says nothing of which file.
  Result<File> opened = File::open_read(request.package);
  if (!opened) return prefix_error("cannot open " + path_to_text(request.package) + ": ", opened.error());
  ASSIGN_OR_RETURN(PackageCandidate candidate,
                   read_package_manifest(std::make_shared<File>(std::move(*opened)), request.package));
  if (request.app_dir) {
    ASSIGN_OR_RETURN(summary.installed, read_app_marker(*request.app_dir));
  }
  ASSIGN_OR_RETURN(const std::optional<std::vector<PublicKey>> keys, trusted_keys(request));
  if (summary.installed) {
    RETURN_IF_ERROR(validate_manifest(candidate.manifest, *summary.installed));
  } else {
    RETURN_IF_ERROR(check_manifest_alone(candidate.manifest));
  }

  // The agent logs its notes on the sidecar and the signing key; a release check must not
  // write to the agent's log. The proof reads the file the manifest came from, and so does the
  // extraction below, as in the agent.
  ASSIGN_OR_RETURN(const PackageProof proof, prove_open_package(*candidate.bytes, request.package,
                                                                keys ? &*keys : nullptr,
                                                                [](std::string_view) {}, nullptr));
  if (proof.sidecar) summary.sidecar = with_suffix(request.package, SIDECAR_SUFFIX);
  if (proof.signed_by) {
    summary.signature = with_suffix(request.package, SIGNATURE_SUFFIX);
    summary.signing_key_id = proof.signed_by->id;
  }

  const bool is_delta = candidate.manifest.format_version == DELTA_FORMAT_VERSION;
  if (is_delta && !summary.installed) {
    // Without the installed app nothing can be rebuilt: every entry is read and proved instead.
    ASSIGN_OR_RETURN(ExtractionReport report, check_delta_package(candidate, progress));
    return completed_summary(request, std::move(candidate), std::move(report), std::move(summary));
  }
  // The agent proves the installed files a delta builds on before it stops the app.
  if (is_delta) RETURN_IF_ERROR(check_delta_base(candidate.manifest, *request.app_dir));

  const ScopedFolder workspace(temp_directory() / ("brisvane-pack-verify-" + std::to_string(current_pid()) + "-" +
                                                   std::to_string(wall_clock_millis())));
  RETURN_IF_ERROR(create_folders(workspace.path()));
  ASSIGN_OR_RETURN(ExtractionReport report,
                   extract_and_prove(candidate, workspace.path(), progress, "extracting",
                                     is_delta ? *request.app_dir : std::filesystem::path()));

  // Once the files are in place the agent reads the app root's marker again and insists that
  // it names the package; the marker read then is the one the package carries.
  ASSIGN_OR_RETURN(const ProductMarker packaged, read_app_marker(report.payload_folder));
  RETURN_IF_ERROR(check_installed_marker(packaged, candidate.manifest));
  summary.files_rebuilt = is_delta;

  return completed_summary(request, std::move(candidate), std::move(report), std::move(summary));
}

}  // namespace brisvane
