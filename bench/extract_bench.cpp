// Runs extract_package once on a package, the way the agent stages it: the manifest is read
// from the package, validated against a marker of the same product one version back, and
// every file is extracted into OUT_FOLDER (created empty) and proved. Prints the time taken.
//
// Usage: extract_bench PACKAGE.zip OUT_FOLDER
#include <cstdio>

#include "base/path_ops.h"
#include "intake/manifest_reader.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "transaction/extract_package.h"

using namespace brisvane;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench PACKAGE.zip OUT_FOLDER\n");
    return 2;
  }
  const std::filesystem::path zip = path_from_text(argv[1]);
  const std::filesystem::path out = path_from_text(argv[2]);
  const std::uint64_t start = monotonic_millis();
  auto candidate = read_package_manifest(zip);
  if (!candidate) return std::fprintf(stderr, "%s\n", candidate.error().message.c_str()), 1;
  const UpdateManifest& manifest = candidate->manifest;
  const ProductMarker marker{1, manifest.product, manifest.channel, manifest.arch, "0",
                             manifest.entry_exe, manifest.launcher_exe, manifest.updater_exe};
  if (auto removed = remove_path(out); !removed) return std::fprintf(stderr, "%s\n", removed.error().message.c_str()), 1;
  if (auto made = create_folders(out); !made) return std::fprintf(stderr, "%s\n", made.error().message.c_str()), 1;
  auto payload = extract_package(*candidate, marker, out);
  if (!payload) return std::fprintf(stderr, "%s\n", payload.error().message.c_str()), 1;
  std::printf("extract_package: %zu files proved in %llu ms, payload folder %s\n", manifest.files.size(),
              static_cast<unsigned long long>(monotonic_millis() - start), path_to_text(*payload).c_str());
  return 0;
}
