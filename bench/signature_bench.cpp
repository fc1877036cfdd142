// Times the chosen package's check on one file: its sidecar alone, then its sidecar and its
// signature, as the agent does with and without a key file. Prints the best of N runs of each
// and the signature's added cost.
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
#include "intake/package_check.h"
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
  (void)delete_file(sidecar);
  (void)delete_file(signature);
  std::printf("sidecar %.3f s, sidecar and signature %.3f s, signature adds %.3f s\n", best[0], best[1],
              best[1] - best[0]);
  return 0;
}
