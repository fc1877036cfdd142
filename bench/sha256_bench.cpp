// Times file_sha256 on one file: prints the digest and the best of N runs in GB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/digest.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sha256_bench FILE [RUNS]\n");
    return 2;
  }
  const auto path = brisvane::path_from_text(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Opened only to learn the length for the rate. A failure here is not reported, since
  // file_sha256 opens the path itself and its error ends the program.
  auto size = brisvane::File::open_read(path);
  std::uint64_t bytes = 0;
  if (size) {
    auto length = size->size();
    if (length) bytes = *length;
  }
  double best = 0;
  std::string digest;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = brisvane::file_sha256(path);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", argv[1], result.error().message.c_str());
      return 1;
    }
    digest = *result;
    // Zero means no time is kept yet. The shortest run counts, as it was least disturbed by other
    // work.
    if (best == 0 || took.count() < best) best = took.count();
  }
  // GB is decimal here: 2,000,000,000 bytes in 0.5 s print as 4.00 GB/s.
  std::printf("%s %.3f s %.2f GB/s\n", digest.c_str(), best, bytes / best / 1e9);
  return 0;
}
