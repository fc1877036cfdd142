// Times reading a package's manifest out of a large package (1 GiB, 20,000 entries by default)
// against one pass over the package's bytes, to show that the manifest read does not scale
// with the payload.
//
// Usage: manifest_read_bench [FOLDER] [ENTRIES] [TOTAL_MIB]
#include <cstdio>
#include <string>
#include <vector>

#include "base/digest.h"
#include "intake/manifest_reader.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "zip/zip_writer.h"

using namespace brisvane;

namespace {

// Deterministic incompressible bytes, so the package really holds TOTAL_MIB of data.
void fill(std::string& buffer, std::uint64_t seed) {
  // The + 1 gives seed 0, the first entry's, a starting state of 1. From a state of zero the
  // shifts and XORs below would yield only zeros, which compress.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : buffer) {
    state ^= state << 13;
    // Shifts by 13, 7 and 17 form a xorshift step. Each byte of the buffer takes one step and
    // keeps the low 8 bits of the state.
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
}

// Returns 0 once the package is finished, or 1 after printing the error. The manifest is built in
// memory first, then the payload entries are written in the order it lists them.
int build_package(const std::filesystem::path& zip, std::size_t entries, std::uint64_t total) {
  UpdateManifest manifest;
  manifest.format_version = 1;
  manifest.product = "bench";
  manifest.channel = "stable";
  manifest.arch = "x64";
  manifest.version = "1.0.0";
  manifest.min_updater_version = 1;
  manifest.payload_root = "app";
  manifest.entry_exe = manifest.launcher_exe = manifest.updater_exe = "f0.bin";
  // Integer division drops the remainder: by default 1073741824 / 20000 gives 53687 bytes per
  // entry, so the payload is 1824 bytes short of the full GiB.
  std::size_t size = static_cast<std::size_t>(total / entries);
  for (std::size_t i = 0; i < entries; ++i) {
    // Names here are relative to payload_root, so "f0.bin" is the zip entry "app/f0.bin" below.
    // The contents are not hashed, so every file lists the same 64 zeros as its digest.
    manifest.files.push_back(
        ManifestFile{"f" + std::to_string(i) + ".bin", size, std::string(64, '0')});
  }
  auto writer = ZipWriter::create(zip);
  if (!writer) return std::fprintf(stderr, "%s\n", writer.error().message.c_str()), 1;
  ZipFileOptions stored;
  stored.method = ZipMethod::Stored;
  // The payload first and the manifest last: the reader must still find it without reading
  // the payload.
  std::string content(size, '\0');
  for (std::size_t i = 0; i < entries; ++i) {
    // The buffer is reused, and the index as seed makes each entry's bytes differ yet repeat from
    // build to build.
    fill(content, i);
    auto added = writer->add_file("app/f" + std::to_string(i) + ".bin", content, stored);
    if (!added) return std::fprintf(stderr, "%s\n", added.error().message.c_str()), 1;
  }
  auto added = writer->add_file("update-info.json", format_update_manifest(manifest));
  if (!added || !writer->finish()) return std::fprintf(stderr, "cannot write the package\n"), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? path_from_text(argv[1]) : temp_directory();
  std::size_t entries = argc > 2 ? std::stoul(argv[2]) : 20000;
  std::uint64_t total = (argc > 3 ? std::stoull(argv[3]) : 1024) << 20;
  // The name holds both parameters, by default manifest-bench-20000-1073741824.zip, so a later run
  // with the same ones finds this package and skips the build.
  std::filesystem::path zip =
      folder / ("manifest-bench-" + std::to_string(entries) + "-" + std::to_string(total) + ".zip");
  if (!is_file(zip)) {
    std::uint64_t start = monotonic_millis();
    if (build_package(zip, entries, total) != 0) return 1;
    std::printf("built %s in %llu ms\n", path_to_text(zip).c_str(),
                static_cast<unsigned long long>(monotonic_millis() - start));
  }
  auto size = File::open_read(zip).value().size().value();
  std::printf("package: %llu bytes, %zu entries\n", static_cast<unsigned long long>(size),
              entries + 1);

  for (int round = 0; round < 5; ++round) {
    std::uint64_t start = monotonic_millis();
    auto candidate = read_package_manifest(zip);
    // Taken before the result is checked and printed, so neither adds to the time.
    std::uint64_t took = monotonic_millis() - start;
    if (!candidate) return std::fprintf(stderr, "%s\n", candidate.error().message.c_str()), 1;
    std::printf("read_package_manifest: %llu ms (%zu files listed)\n",
                static_cast<unsigned long long>(took), candidate->manifest.files.size());
  }
  // The full pass runs after the rounds, so it cannot pull the payload into the file cache ahead
  // of them.
  std::uint64_t start = monotonic_millis();
  auto digest = file_sha256(zip);
  std::printf("one pass over the package (file_sha256): %llu ms\n",
              static_cast<unsigned long long>(monotonic_millis() - start));
  return digest ? 0 : 1;
}
