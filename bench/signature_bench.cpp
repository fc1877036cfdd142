// Times the chosen package's check on one file: its sidecar alone, then its sidecar and its
// signature, in one pass that ends with the verdict (as brisvane-pack verify checks), with and
// without a key file. Prints the best of N runs of each and the signature's added cost. When
// FILE is an update package, also times the agent's own check (hold_package): the time until
// the agent goes on, the signature's check still running beside it, and until its verdict.
//
// Usage: signature_bench FILE [RUNS]. Writes FILE.sha256 and FILE.minisig beside FILE (a new
// key pair each time) and removes them at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/digest.h"
#include "base/path_ops.h"
#include "intake/manifest_reader.h"
#include "intake/package_check.h"
#include "intake/package_hold.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "signature/file_hash.h"
#include "signature/key_pair.h"

namespace {

using namespace brisvane;

Result<FileHash> blake2b_of(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::vector<char> buffer(DIGEST_BUFFER_SIZE);
  FileHasher hasher;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t count, file.read(buffer));
    if (count == 0) return hasher.finish();
    hasher.update(std::string_view(buffer.data(), count));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's check of the package at `path`: how long hold_package takes, and how long until
// the verdict of the signature's check it leaves running.
struct HeldTimes {
  double held = 0;
  double verdict = 0;
};

Result<HeldTimes> time_hold(const std::filesystem::path& path, const std::vector<PublicKey>* keys,
                            const std::filesystem::path& private_folder) {
  ASSIGN_OR_RETURN(PackageCandidate candidate, read_package_manifest(path));
  release_package(candidate);
  const auto start = std::chrono::steady_clock::now();
  RETURN_IF_ERROR(hold_package(candidate, keys, private_folder, [](std::string_view) {}));
  HeldTimes times;
  times.held = seconds_since(start);
  RETURN_IF_ERROR(await_package_proof(candidate));
  times.verdict = seconds_since(start);
  release_package(candidate);
  (void)delete_file(private_folder / std::string(PACKAGE_COPY_NAME));
  return times;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "signature_bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: signature_bench FILE [RUNS]\n");
    return 2;
  }
  const std::filesystem::path path = path_from_text(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto digest = file_sha256(path);
  auto pair = generate_key_pair();
  auto hash = blake2b_of(path);
  if (!digest || !pair || !hash) return fail("cannot prepare " + path_to_text(path));
  const std::filesystem::path sidecar = with_suffix(path, SIDECAR_SUFFIX);
  const std::filesystem::path signature = with_suffix(path, SIGNATURE_SUFFIX);
  if (!replace_file_contents(sidecar, *digest + "\n") ||
      !replace_file_contents(signature, format_signature_file(sign_file_hash(*pair, *hash, "bench", "bench")))) {
    return fail("cannot write the sidecar and the signature");
  }
  const std::vector<PublicKey> keys{pair->public_key};
  double best[2] = {0, 0};
  for (int i = 0; i < runs; ++i) {
    for (int signed_run = 0; signed_run < 2; ++signed_run) {
      const auto start = std::chrono::steady_clock::now();
      auto proof = prove_package(path, signed_run ? &keys : nullptr, [](std::string_view) {});
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!proof) return fail(proof.error().message);
      if (best[signed_run] == 0 || took.count() < best[signed_run]) best[signed_run] = took.count();
    }
  }
  std::printf("sidecar %.3f s, sidecar and signature %.3f s, signature adds %.3f s\n", best[0], best[1],
              best[1] - best[0]);

  const bool package = read_package_manifest(path).has_value();
  const std::filesystem::path private_folder = temp_directory() / ("signature-bench-" + std::to_string(current_pid()));
  HeldTimes held[2];
  for (int i = 0; package && i < runs; ++i) {
    for (int signed_run = 0; signed_run < 2; ++signed_run) {
      if (!create_folders(private_folder)) return fail("cannot make " + path_to_text(private_folder));
      auto times = time_hold(path, signed_run ? &keys : nullptr, private_folder);
      if (!times) return fail(times.error().message);
      HeldTimes& kept = held[signed_run];
      if (kept.held == 0 || times->held < kept.held) kept.held = times->held;
      if (kept.verdict == 0 || times->verdict < kept.verdict) kept.verdict = times->verdict;
    }
  }
  (void)remove_path(private_folder);
  (void)delete_file(sidecar);
  (void)delete_file(signature);
  if (package) {
    std::printf("held: sidecar %.3f s; signed, the agent goes on after %.3f s (adds %.3f s), the verdict after %.3f s\n",
                held[0].held, held[1].held, held[1].held - held[0].held, held[1].verdict);
  }
  return 0;
}
