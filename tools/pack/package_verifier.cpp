// Checking a package the way the agent will: manifest, validation, sidecar, extraction and proof.
#include "pack/package_verifier.h"

#include "base/digest.h"
#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/inbox.h"
#include "intake/manifest_reader.h"
#include "intake/manifest_validation.h"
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

}  // namespace

Result<VerifySummary> verify_package(const VerifyRequest& request, ProgressMeter& progress) {
  VerifySummary summary;
  // The agent reads and validates every package of the inbox first and checks the sidecar of
  // the chosen one only: a package with faults of both kinds gets the agent's reason here too.
  ASSIGN_OR_RETURN(PackageCandidate candidate, read_package_manifest(request.package));
  if (request.app_dir) {
    ASSIGN_OR_RETURN(summary.installed, read_app_marker(*request.app_dir));
    RETURN_IF_ERROR(validate_manifest(candidate.manifest, *summary.installed));
  } else {
    RETURN_IF_ERROR(check_manifest_alone(candidate.manifest));
  }

  // verify_sidecar logs the absence of a sidecar to the agent's log; a release check must
  // not write there, so absence is decided here.
  if (std::filesystem::path sidecar = with_suffix(request.package, ".sha256"); is_file(sidecar)) {
    RETURN_IF_ERROR(verify_sidecar(request.package));
    summary.sidecar = std::move(sidecar);
  }

  const ScopedFolder workspace(temp_directory() / ("brisvane-pack-verify-" + std::to_string(current_pid()) + "-" +
                                                   std::to_string(wall_clock_millis())));
  RETURN_IF_ERROR(create_folders(workspace.path()));
  ASSIGN_OR_RETURN(ExtractionReport report, extract_and_prove(candidate, workspace.path(), progress));

  // Once the files are in place the agent reads the app root's marker again and insists that
  // it names the package; the marker read then is the one the package carries.
  ASSIGN_OR_RETURN(const ProductMarker packaged, read_app_marker(report.payload_folder));
  RETURN_IF_ERROR(check_installed_marker(packaged, candidate.manifest));

  summary.manifest = std::move(candidate.manifest);
  summary.manifest_entry = std::move(candidate.manifest_entry);
  summary.methods = std::move(report.methods);
  summary.payload_bytes = report.payload_bytes;
  if (Status measured = measure_package(request, summary); !measured) {
    return prefix_error("cannot read " + path_to_text(request.package) + ": ", measured.error());
  }
  return summary;
}

}  // namespace brisvane
