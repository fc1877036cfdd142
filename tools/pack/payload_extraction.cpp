// Unpacking a package's payload for brisvane-pack verify, through the agent's own extraction.
#include "pack/payload_extraction.h"

#include "pack/interrupt.h"
#include "transaction/extract_package.h"
#include "zip/zip_format.h"

namespace brisvane {

// Runs the agent's extraction with hooks that feed the progress meter, count entries by
// compression method and pass on an interrupt. The method names serve as the keys of that count,
// and an unknown method such as 200 is counted as "method 200".
std::string method_name(std::uint16_t method) {
  switch (method) {
    case ZIP_METHOD_STORED:
      return "stored";
    case ZIP_METHOD_DEFLATE:
      return "deflate";
    case ZIP_METHOD_BZIP2:
      return "bzip2";
    case ZIP_METHOD_ZSTD:
      return "zstd";
    default:
      return "method " + std::to_string(method);
  }
}

Result<ExtractionReport> extract_and_prove(const PackageCandidate& candidate, const std::filesystem::path& extract_dir,
                                           ProgressMeter& progress, std::string_view label,
                                           const std::filesystem::path& installed_root) {
  std::uint64_t total_bytes = 0;
  // The total comes from the manifest's sizes, so the bar has its full length before anything is
  // extracted.
  for (const ManifestFile& file : candidate.manifest.files) total_bytes += file.size;
  progress.start(std::string(label), total_bytes, candidate.manifest.files.size());

  ExtractionReport report;
  ExtractionHooks hooks;
  hooks.entry_read = [&](const ZipEntry& entry) { ++report.methods[method_name(entry.method)]; };
  hooks.bytes_written = [&](std::uint64_t bytes) { progress.add_bytes(bytes); };
  hooks.file_written = [&] { progress.add_file(); };
  hooks.stop_requested = [] { return interrupt_requested(); };
  // The hooks refer to the local report and the meter, so both must outlive this call. On failure
  // the partial counts are dropped with the report.
  ASSIGN_OR_RETURN(report.payload_folder, extract_validated_package(candidate, extract_dir, hooks, installed_root));
  report.payload_bytes = total_bytes;
  return report;
}

}  // namespace brisvane
