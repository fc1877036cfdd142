// libFuzzer target: opens arbitrary bytes as an archive, lists every entry and reads each to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/zip_reader.h"

namespace {

// Hostile data may legitimately expand by several thousand times (Zstandard RLE blocks); the
// cap keeps one run short while still passing far beyond every buffer boundary.
constexpr std::uint64_t MAX_BYTES_PER_ENTRY = std::uint64_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = brisvane::ZipArchive::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) return 0;
  std::string buffer(64 * 1024, '\0');
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    if (!entry) continue;
    auto stream = archive->open_stream(*entry);
    if (!stream) continue;
    std::uint64_t total = 0;
    while (total < MAX_BYTES_PER_ENTRY) {
      auto n = stream->read(buffer);
      if (!n || *n == 0) break;
      // The stream must never hand out more than the entry declares.
      total += *n;
      if (total > entry->uncompressed_size) __builtin_trap();
    }
  }
  return 0;
}
