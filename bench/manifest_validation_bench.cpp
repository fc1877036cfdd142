// Times validating a manifest at the 4 MiB size limit that is filled with as many preserve and
// delete rules as fit (all valid, none overlapping), so every delete rule is checked against
// every preserve rule. Validation must stay well under a second however the limit is spent.
//
// Usage: manifest_validation_bench [ROUNDS]
#include <cstdio>
#include <string>

#include "intake/manifest_validation.h"
#include "platform/clock.h"
#include "records/json_records.h"

using namespace brisvane;

namespace {

constexpr std::size_t MANIFEST_LIMIT = 4194304;

UpdateManifest make_manifest(std::size_t rules) {
  UpdateManifest m;
  m.format_version = 1;
  m.product = "bench";
  m.channel = "stable";
  m.arch = "x64";
  m.version = "2.0.0";
  m.min_updater_version = 1;
  m.payload_root = "app";
  m.entry_exe = "app.exe";
  m.launcher_exe = "Bench.exe";
  m.updater_exe = "updater.exe";
  for (const char* name : {"app.exe", "Bench.exe", "updater.exe"}) {
    m.files.push_back(ManifestFile{name, 1, std::string(64, 'a')});
  }
  for (std::size_t i = 0; i < rules; ++i) {
    m.preserve.push_back("d/" + std::to_string(i) + "/p");
    m.delete_paths.push_back("d/" + std::to_string(i) + "/x");
  }
  return m;
}

ProductMarker installed() {
  ProductMarker k;
  k.format_version = 1;
  k.product = "bench";
  k.channel = "stable";
  k.arch = "x64";
  k.version = "1.0.0";
  k.entry_exe = "app.exe";
  k.launcher_exe = "Bench.exe";
  k.updater_exe = "updater.exe";
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  // Grow the rule count until the formatted manifest reaches the limit.
  std::size_t rules = 1000;
  std::string text = format_update_manifest(make_manifest(rules));
  while (true) {
    const std::size_t next = rules * MANIFEST_LIMIT / text.size();
    if (next <= rules) break;
    std::string candidate = format_update_manifest(make_manifest(next));
    if (candidate.size() > MANIFEST_LIMIT) {
      rules = next - (candidate.size() - MANIFEST_LIMIT) / 30 - 1;
      text = format_update_manifest(make_manifest(rules));
      break;
    }
    rules = next;
    text = std::move(candidate);
  }
  std::printf("manifest: %zu bytes, %zu preserve and %zu delete rules\n", text.size(), rules, rules);
  if (text.size() > MANIFEST_LIMIT) return std::fprintf(stderr, "manifest over the limit\n"), 1;

  std::uint64_t start = monotonic_millis();
  auto manifest = parse_update_manifest(text);
  if (!manifest) return std::fprintf(stderr, "%s\n", manifest.error().message.c_str()), 1;
  std::printf("parse_update_manifest: %llu ms\n", static_cast<unsigned long long>(monotonic_millis() - start));

  const ProductMarker marker = installed();
  for (int round = 0; round < rounds; ++round) {
    start = monotonic_millis();
    Status valid = validate_manifest(*manifest, marker);
    const std::uint64_t took = monotonic_millis() - start;
    if (!valid) return std::fprintf(stderr, "%s\n", valid.error().message.c_str()), 1;
    std::printf("validate_manifest: %llu ms\n", static_cast<unsigned long long>(took));
  }
  return 0;
}
