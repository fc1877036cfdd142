// The download benchmark's program: makes a signed package-sized file to serve, and fetches it
// with download_package, timing the whole call and its tail after the last body byte.
//
// Usage:
//   download_bench make FOLDER MIB
//     writes FOLDER/package.zip (MIB MiB of incompressible bytes from a fixed seed), its
//     signature FOLDER/package.zip.minisig made with a new key pair, and that pair's public key
//     as FOLDER/publisher.pub; prints the file's SHA-256.
//   download_bench fetch URL INBOX SIZE SHA256 KEY_FILE [CA_BUNDLE]
//     download_package of URL (its signature at URL.minisig, proven by KEY_FILE) into INBOX;
//     prints "{whole ms} {ms from the last body byte to the placed package} {bytes}".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/digest.h"
#include "download/package_download.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "signature/file_hash.h"
#include "signature/key_pair.h"

namespace {

using namespace brisvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK_BYTES = 1048576;

int fail(const std::string& message) {
  std::fprintf(stderr, "download_bench: %s\n", message.c_str());
  return 1;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// splitmix64: fast, and its output does not compress, like a package's compressed entries.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

int make(const fs::path& folder, std::uint64_t mib) {
  const fs::path package = folder / "package.zip";
  auto file = File::create(package);
  if (!file) return fail("cannot create " + path_to_text(package) + ": " + file.error().message);
  std::vector<std::uint64_t> words(CHUNK_BYTES / sizeof(std::uint64_t));
  std::uint64_t state = 20240605;
  Sha256 sha;
  FileHasher blake;
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& word : words) word = next_random(state);
    const std::string_view chunk(reinterpret_cast<const char*>(words.data()), CHUNK_BYTES);
    if (auto written = file->write_all(chunk); !written) return fail("cannot write: " + written.error().message);
    sha.update(chunk);
    blake.update(chunk);
  }
  if (auto closed = file->close(); !closed) return fail("cannot write: " + closed.error().message);
  auto pair = generate_key_pair();
  if (!pair) return fail(pair.error().message);
  const SignatureFile signature = sign_file_hash(*pair, blake.finish(), "signature from the download benchmark",
                                                 "file:package.zip");
  if (!replace_file_contents(folder / "package.zip.minisig", format_signature_file(signature)) ||
      !replace_file_contents(folder / "publisher.pub", format_public_key(pair->public_key))) {
    return fail("cannot write the signature and the public key");
  }
  std::printf("%s\n", to_hex(sha.finish()).c_str());
  return 0;
}

int fetch(char** argv, int argc) {
  PackageSource source;
  source.url = argv[2];
  source.signature_url = source.url + ".minisig";
  source.file_name = "package.zip";
  source.size = std::strtoull(argv[4], nullptr, 10);
  source.sha256 = argv[5];
  DownloadOptions options;
  options.key_file = path_from_text(argv[6]);
  if (argc > 7) options.http.ca_bundle = path_from_text(argv[7]);
  // The last body byte has been written and hashed when the progress reaches the size.
  Clock::time_point last_byte{};
  options.progress = [&](std::uint64_t held, std::uint64_t size) {
    if (held == size) last_byte = Clock::now();
  };
  const auto start = Clock::now();
  auto done = download_package(path_from_text(argv[3]), source, options);
  const auto end = Clock::now();
  if (!done) return fail(done.error().message);
  if (done->fetched != source.size || done->resumed) return fail("not a whole download from the first byte");
  std::printf("%.3f %.3f %llu\n", ms_between(start, end), ms_between(last_byte, end),
              static_cast<unsigned long long>(done->fetched));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(path_from_text(argv[2]), std::strtoull(argv[3], nullptr, 10));
  if (mode == "fetch" && (argc == 7 || argc == 8)) return fetch(argv, argc);
  std::fprintf(stderr,
               "usage: download_bench make FOLDER MIB\n"
               "       download_bench fetch URL INBOX SIZE SHA256 KEY_FILE [CA_BUNDLE]\n");
  return 2;
}
