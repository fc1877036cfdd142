// Entries read one after another share decoders: whatever one entry leaves behind (a frame cut
// off, corrupt data, a stream dropped halfway) never changes what the next entry reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zip/zip_format.h"
#include "zip/zip_reader.h"
#include "zip_fixture.h"

namespace brisvane {
namespace {

using testing::build_zip;
using testing::compressed_entry;
using testing::FixtureEntry;

// Builds text in which the seed changes both the letter and the starting number: 'a' (97) gives
// "entry 97 says a", then "entry 104 says a", while 'b' starts at 98. Bytes left over from one
// entry therefore can't pass for the next one's text. The loop overshoots and resize cuts to the
// exact size.
std::string text_of(std::size_t size, char seed) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "entry " + std::to_string(i * 7 + static_cast<unsigned char>(seed)) + " says " + seed + "\n";
  }
  text.resize(size);
  return text;
}

// Reads entry `index` to its end, or until `limit` bytes when given (the stream is then
// dropped unfinished). Returns the bytes read and the error, if any.
std::pair<std::string, std::optional<std::string>> read(const ZipArchive& archive, std::size_t index,
                                                        std::optional<std::size_t> limit = std::nullopt) {
  auto entry = archive.entry(index);
  if (!entry) return {"", entry.error().message};
  auto stream = archive.open_stream(*entry);
  if (!stream) return {"", stream.error().message};
  std::string content;
  std::vector<char> buffer(4096);
  // The limit is checked between reads, not inside one. With a limit of 4096 and a buffer of the
  // same size, a first read that fills the buffer ends the loop, and the stream is destroyed in
  // the middle of its data.
  while (!limit || content.size() < *limit) {
    auto count = stream->read(buffer);
    if (!count) return {content, count.error().message};
    if (*count == 0) break;
    content.append(buffer.data(), *count);
  }
  return {content, std::nullopt};
}

TEST(ZipDecoderReuseTest, AnEntryReadsTheSameWhateverTheEntryBeforeItLeft) {
  const std::string first_text = text_of(300000, 'a');
  const std::string next_text = text_of(200000, 'b');
  const std::string first_frame = testing::zstd_compress(first_text);
  const FixtureEntry next = compressed_entry("next", ZIP_METHOD_ZSTD, testing::zstd_compress(next_text), next_text);

  // The compressed size follows the halved data, so the headers agree with the file and the fault
  // lies in the frame, which ends too early.
  FixtureEntry cut = compressed_entry("cut", ZIP_METHOD_ZSTD, first_frame.substr(0, first_frame.size() / 2), first_text);
  FixtureEntry corrupt = compressed_entry("corrupt", ZIP_METHOD_ZSTD, first_frame, first_text);
  // Two neighbouring bytes inside the frame are changed after the entry was built. XOR with a
  // nonzero value changes a byte whatever it was, and all sizes stay right.
  corrupt.data[corrupt.data.size() / 3] ^= 0x5A;
  corrupt.data[corrupt.data.size() / 3 + 1] ^= 0x3C;

  const struct {
    const char* label;
    FixtureEntry first;
    std::optional<std::size_t> limit;
    bool first_fails;
  } cases[] = {
      {"read whole", compressed_entry("whole", ZIP_METHOD_ZSTD, first_frame, first_text), std::nullopt, false},
      {"dropped after a few bytes", compressed_entry("dropped", ZIP_METHOD_ZSTD, first_frame, first_text), 4096, false},
      {"frame cut in half", cut, std::nullopt, true},
      {"corrupt frame", corrupt, std::nullopt, true},
      {"Deflate, dropped", testing::deflated_entry("deflate", first_text), 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same good entry stands twice behind the first one, so it is read once right after the
    // disturbed entry and once after an undisturbed read.
    auto archive = ZipArchive::open_bytes(build_zip({c.first, next, next}));
    ASSERT_TRUE(archive) << archive.error().message;
    const auto first = read(*archive, 0, c.limit);
    EXPECT_EQ(first.second.has_value(), c.first_fails) << first.second.value_or("");
    for (std::size_t index : {1, 2}) {
      const auto [content, error] = read(*archive, index);
      EXPECT_EQ(error.value_or("<no error>"), "<no error>");
      // Compared as a bool so that a failure doesn't print 200000 bytes of text.
      EXPECT_TRUE(content == next_text) << "entry " << index << " read " << content.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace brisvane
