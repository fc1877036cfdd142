// Tests of the ZIP reader: hand-made faults byte by byte, and archives made by other producers.
#include "zip/zip_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "unit/zip_fixture.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::compressed_entry;
using testing::crc32_of;
using testing::deflated_entry;
using testing::FixtureEnd;
using testing::FixtureEntry;
using testing::stored_entry;

// The tests compare whole messages with these texts, so a change of wording in the reader has to
// be made here as well.
constexpr char NO_END[] = "invalid Zip archive: Could not find central directory end";
constexpr char MULTI_DISK[] = "unsupported Zip archive: Support for multi-disk files is not implemented";
constexpr char BAD_CENTRAL[] = "invalid Zip archive: Invalid central directory header";
constexpr char BAD_LOCAL[] = "invalid Zip archive: Invalid local file header";
constexpr char PASSWORD[] = "unsupported Zip archive: Password required to decrypt file";
constexpr char METHOD[] = "unsupported Zip archive: Compression method not supported";
constexpr char TOO_LARGE[] = "invalid Zip archive: Entry data is larger than its declared size";
constexpr char TOO_SHORT[] = "invalid Zip archive: Entry data is shorter than its declared size";
constexpr char TRUNCATED[] = "invalid Zip archive: Compressed data is truncated";

// Gives success a text of its own, so an archive that is wrongly accepted shows up as a plain
// mismatch and error() is not called on a success.
template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? "<no error>" : result.error().message;
}

// Text with enough repetition to compress well and enough variety to need several blocks.
std::string sample_text(std::size_t size) {
  std::string text;
  std::uint32_t x = 12345;
  while (text.size() < size) {
    x = x * 1103515245 + 12345;
    text += "line " + std::to_string(x % 1000) + " of the sample payload\n";
  }
  text.resize(size);
  return text;
}

// Bytes that do not compress: their compressed form is larger than the stream's 64 KiB input
// window, so an entry of them is read whole through the larger whole-entry buffer.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed nonzero start: the xor and shift steps below would turn zero into zero for ever. The
  // same size gives the same bytes on each run.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Takes the top byte of the 64-bit state for each output byte.
    c = static_cast<char>(x >> 56);
  }
  return bytes;
}

// A Zstandard frame of `content` that states no content size and asks for a window of
// 2^`window_log` bytes whatever its size, as a stream written without a size hint does.
std::string zstd_frame_with_window(std::string_view content, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  // The extra 64 bytes leave room beyond the bound for a frame written in streaming steps.
  std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  // The input is given before the frame is ended, so its size is never known to the encoder.
  (void)ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // The end call returns how much is still to be flushed, so the frame is complete only when it
  // returns 0.
  while (ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  return frame;
}

// Keeps what was read before an error next to the error itself, so a test can check both the
// message and the bytes handed out before it.
struct Drained {
  std::string content;
  std::optional<std::string> error;
};

// Reads the entry's stream to its end in reads of `chunk` bytes.
Drained drain(const ZipArchive& archive, const ZipEntry& entry, std::size_t chunk) {
  // A stream that can't be opened is reported the same way as a failing read, with empty content.
  // A count of 0 is the end of the entry and the only way out without an error.
  Drained out;
  auto stream = archive.open_stream(entry);
  if (!stream) {
    out.error = stream.error().message;
    return out;
  }
  std::string buffer(chunk, '\0');
  while (true) {
    auto n = stream->read(buffer);
    if (!n) {
      out.error = n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.content.append(buffer, 0, *n);
  }
}

// Opens the archive, opens its first entry and reads it whole.
Result<std::string> read_first_entry(std::string bytes) {
  // An error in opening the archive, in opening the entry or in reading it becomes the result, so
  // a caller sees the first step that failed.
  ASSIGN_OR_RETURN(ZipArchive archive, ZipArchive::open_bytes(std::move(bytes)));
  ASSIGN_OR_RETURN(ZipEntry entry, archive.entry(0));
  return archive.read_entry(entry);
}

TEST(ZipArchiveOpenTest, RefusesBrokenEndRecordsAndDirectories) {
  // Comes to 113 bytes: a 30-byte local header, 5 bytes of name and 5 of data, a 46-byte central
  // header with the name again, and a 22-byte end record. Several faults below depend on how small
  // this is.
  const std::string good = build_zip({stored_entry("a.txt", "alpha")});
  std::string bad_central = good;
  // Neither the name nor the data contains this signature, so the search lands on the one central
  // header.
  bad_central[good.find("PK\x01\x02")] = 'X';
  std::string long_comment_field = good;
  // The end record closes with its 2-byte little-endian comment length. This sets the low byte, so
  // 10 bytes are declared after the last byte of the file.
  long_comment_field[good.size() - 2] = 10;  // declares a comment that is not there

  FixtureEnd multi_disk;
  multi_disk.disk_number = 1;
  FixtureEnd other_cd_disk;
  other_cd_disk.central_directory_disk = 2;
  FixtureEnd zip64_split;
  zip64_split.zip64 = true;
  zip64_split.zip64_total_disks = 3;
  FixtureEnd zip64_lost;
  zip64_lost.zip64 = true;
  // Offset 0 is inside the file but holds a local header, so the signature found there is the
  // wrong one.
  zip64_lost.zip64_record_offset = 0;
  FixtureEnd zip64_outside;
  zip64_outside.zip64 = true;
  // 1 MiB lies far behind the locator itself in an archive this small, so the offset alone is
  // enough to refuse it.
  zip64_outside.zip64_record_offset = 1u << 20;
  FixtureEnd cd_beyond;
  cd_beyond.central_directory_offset = 4000;
  FixtureEnd too_many;
  // The directory holds one header, so reading a second one runs out of bytes.
  too_many.entry_count = 3;
  FixtureEnd too_many64;
  too_many64.zip64 = true;
  // At 46 bytes a header, 2^60 entries need more bytes than 64 bits can count. A check that
  // multiplies the count would wrap round, and memory set aside by the count could never be had.
  too_many64.entry_count = std::uint64_t{1} << 60;

  // The cases run from no end record at all, through end records that contradict themselves or the
  // file, to a damaged directory. Each must be refused by the open call itself, before any entry
  // is asked for.
  const struct {
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain text", "This is a plain text file, not an archive at all.\n", NO_END},
      {"empty file", "", NO_END},
      {"shorter than an end record", "PK\x05\x06", NO_END},
      {"last byte cut off", good.substr(0, good.size() - 1), NO_END},
      {"cut in the middle", good.substr(0, good.size() / 2), NO_END},
      {"comment length beyond the file", long_comment_field, NO_END},
      {"end record on disk 1", build_zip({stored_entry("a.txt", "alpha")}, multi_disk), MULTI_DISK},
      {"directory on disk 2", build_zip({stored_entry("a.txt", "alpha")}, other_cd_disk), MULTI_DISK},
      {"ZIP64 locator with 3 disks", build_zip({stored_entry("a.txt", "alpha")}, zip64_split), MULTI_DISK},
      {"ZIP64 locator at a local header", build_zip({stored_entry("a.txt", "alpha")}, zip64_lost),
       "invalid Zip archive: Invalid ZIP64 end of central directory record"},
      {"ZIP64 locator past itself", build_zip({stored_entry("a.txt", "alpha")}, zip64_outside),
       "invalid Zip archive: Invalid ZIP64 end of central directory locator"},
      {"directory offset past the end", build_zip({stored_entry("a.txt", "alpha")}, cd_beyond),
       "invalid Zip archive: Invalid central directory size or offset"},
      {"count above the directory", build_zip({stored_entry("a.txt", "alpha")}, too_many), BAD_CENTRAL},
      {"huge ZIP64 count", build_zip({stored_entry("a.txt", "alpha")}, too_many64), BAD_CENTRAL},
      {"bad central signature", bad_central, BAD_CENTRAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_text(ZipArchive::open_bytes(c.bytes)), c.expected);
  }
}

// A file of `size` bytes that reads as zeros except for `tail` at its very end, remembering
// the largest single read asked of it: a stand-in for a huge hostile package that costs no disk.
class ClaimingSource final : public ZipSource {
 public:
  // The tail must not be longer than the size, since the start of the tail is found by subtracting
  // one from the other.
  ClaimingSource(std::uint64_t size, std::string tail) : size_(size), tail_(std::move(tail)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
    // Noted before the range check, so a request that starts past the end counts too. The size
    // asked for is what matters, not the bytes returned.
    largest_read_ = std::max<std::uint64_t>(largest_read_, buffer.size());
    // Reading at or past the end gives 0 bytes, not an error. It also keeps `size_ - offset` below
    // from wrapping under zero.
    if (offset >= size_) return 0;
    // The smaller value is chosen in 64 bits and only then narrowed. The result is never more than
    // the buffer size, so the cast loses nothing.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    const std::uint64_t tail_start = size_ - tail_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t at = offset + i;
      // Zeros are made up on the fly and only the last bytes come from memory, so a file of 3 GiB
      // needs no more than its tail.
      buffer[i] = at < tail_start ? '\0' : tail_[static_cast<std::size_t>(at - tail_start)];
    }
    return n;
  }
  std::uint64_t size() const override { return size_; }
  // Lets a test ask after the open call how much was requested at once.
  std::uint64_t largest_read() const { return largest_read_; }

 private:
  std::uint64_t size_;
  std::string tail_;
  std::uint64_t largest_read_ = 0;
};

// A classic end record claiming `entries` headers in `cd_size` bytes at `cd_offset`.
std::string end_record(std::uint16_t entries, std::uint32_t cd_size, std::uint32_t cd_offset) {
  // Only the claim is built here. Unlike build_zip it writes no directory, so count, size and
  // offset can contradict the file freely.
  std::string eocd;
  append_le32(eocd, ZIP_EOCD_SIGNATURE);
  append_le32(eocd, 0);  // disk numbers
  // The count is written twice: entries on this disk, then entries in the whole archive.
  append_le16(eocd, entries);
  append_le16(eocd, entries);
  append_le32(eocd, cd_size);
  append_le32(eocd, cd_offset);
  append_le16(eocd, 0);  // comment length
  return eocd;
}

// ZIP64 end record and locator in front of a classic end record that defers to them.
std::string zip64_end_records(std::uint64_t record_pos, std::uint64_t entries, std::uint64_t cd_size,
                              std::uint64_t cd_offset) {
  // The result must be placed at `record_pos` in the file, because the locator points there. It is
  // 98 bytes long: a 56-byte record, a 20-byte locator and the 22-byte classic record.
  std::string out;
  append_le32(out, ZIP64_EOCD_SIGNATURE);
  append_le64(out, ZIP64_EOCD_SIZE - 12);
  append_le16(out, 45);
  append_le16(out, 45);
  append_le32(out, 0);
  append_le32(out, 0);
  append_le64(out, entries);
  append_le64(out, entries);
  append_le64(out, cd_size);
  append_le64(out, cd_offset);
  append_le32(out, ZIP64_LOCATOR_SIGNATURE);
  append_le32(out, 0);
  append_le64(out, record_pos);
  append_le32(out, 1);
  // The classic fields all hold their largest value, which tells a reader to take the numbers from
  // the ZIP64 record.
  return out + end_record(ZIP_MAX16, ZIP_MAX32, ZIP_MAX32);
}

// A directory size is only a claim made by the file. The test demands that a claim of 3 GiB is
// refused after reads of at most 1 MiB each, so a tiny tail can't make the reader allocate
// gigabytes.
TEST(ZipArchiveOpenTest, HugeClaimedCentralDirectoryIsReadInBoundedChunks) {
  constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
  // 3 GiB of zeros and the end record. 3 GiB is 3221225472, which still fits the classic 32-bit
  // size field.
  const std::uint64_t size = 3 * GIB + ZIP_EOCD_SIZE;
  const std::uint64_t size64 = 3 * GIB + ZIP64_EOCD_SIZE + ZIP64_LOCATOR_SIZE + ZIP_EOCD_SIZE;
  // Serves both as the directory's size and as the position of the ZIP64 record right behind it.
  const std::uint64_t cd64 = 3 * GIB;
  // The counts are chosen to get past a simple comparison or to fail it. 3 GiB divided by 46 gives
  // 70026640 headers, which agrees with the size, so only the zeros where a signature belongs can
  // give it away. In the third case 65535 entries are claimed in 4600 bytes, room for 100. The
  // last directory claims 6 GiB in a file of about half that.
  const struct {
    const char* label;
    std::uint64_t size;
    std::string tail;
    std::string expected;
  } cases[] = {
      // The whole file but its end record, with as many entries as the field holds: the first
      // header is zeros.
      {"classic, count agrees", size, end_record(0xFFFF, static_cast<std::uint32_t>(3 * GIB), 0), BAD_CENTRAL},
      {"classic, one entry in 3 GiB", size, end_record(1, static_cast<std::uint32_t>(3 * GIB), 0), BAD_CENTRAL},
      {"classic, more entries than fit", size, end_record(0xFFFF, 46 * 100, 0), BAD_CENTRAL},
      {"ZIP64, count agrees", size64, zip64_end_records(cd64, cd64 / ZIP_CENTRAL_HEADER_SIZE, cd64, 0), BAD_CENTRAL},
      {"ZIP64, directory past the file", size64, zip64_end_records(cd64, 1 << 20, cd64 * 2, 0),
       "invalid Zip archive: Invalid central directory size or offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The test keeps its own share of the source, so it can still be asked for its largest read
    // after the failed open.
    auto source = std::make_shared<ClaimingSource>(c.size, c.tail);
    EXPECT_EQ(error_text(ZipArchive::open_source(source)), c.expected);
    EXPECT_LE(source->largest_read(), std::uint64_t{1} << 20);
  }
}

TEST(ZipArchiveOpenTest, DirectoryLargerThanOneChunkIsReadWhole) {
  // Names of varied lengths put header boundaries at every offset of the read chunks.
  std::vector<FixtureEntry> entries;
  // Counts what build_zip will write for the directory: these entries have no extra field, so each
  // takes the fixed header plus its name. The loop stops once that reaches 3 MiB, three times the
  // largest read allowed in the test above.
  std::size_t directory_bytes = 0;
  for (std::size_t i = 0; directory_bytes < 3 * (std::size_t{1} << 20); ++i) {
    // The running number makes each name unique, and the filler adds 0 to 996 bytes. The length
    // has to be counted before the name is moved into the entry.
    std::string name = std::to_string(i) + "/" + std::string(i % 997, 'n');
    directory_bytes += ZIP_CENTRAL_HEADER_SIZE + name.size();
    entries.push_back(stored_entry(std::move(name), std::to_string(i)));
  }
  auto archive = ZipArchive::open_bytes(build_zip(entries));
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entry_count(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << i << ": " << entry.error().message;
    // Stops at the first wrong name, since one header read out of step would spoil thousands after
    // it.
    ASSERT_EQ(entry->raw_name, entries[i].name);
  }
  // Reading the last entry's data shows that the offset in the final header came through whole as
  // well, not just the name.
  auto last = archive->entry(entries.size() - 1);
  EXPECT_EQ(archive->read_entry(*last).value_or("<error>"), std::to_string(entries.size() - 1));
}

TEST(ZipArchiveOpenTest, FindsEndRecordBehindLongestComment) {
  // 65535 is the most the 16-bit length field can state. The end record then starts 65557 bytes
  // before the end of the file, the farthest back it can be.
  for (const std::size_t comment_size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}}) {
    SCOPED_TRACE(comment_size);
    FixtureEnd end;
    end.comment = std::string(comment_size, 'c');
    auto content = read_first_entry(build_zip({stored_entry("a.txt", "alpha")}, end));
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, "alpha");
  }
}

TEST(ZipArchiveOpenTest, EmptyArchiveHasNoEntries) {
  // With no entries the file is just the 22-byte end record. It has to open, and only asking for
  // an entry is an error.
  auto archive = ZipArchive::open_bytes(build_zip({}));
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->entry_count(), 0u);
  EXPECT_EQ(error_text(archive->entry(0)), "ZIP entry index 0 is out of range");
}

TEST(ZipArchiveOpenTest, FileErrorsAreTheSystemsText) {
  testing::TempDir dir;
  const fs::path missing = dir / "missing.zip";
  // The expected text is taken from the file layer at run time, as it differs between systems.
  auto expected = File::open_read(missing);
  ASSERT_FALSE(expected);
  EXPECT_EQ(error_text(ZipArchive::open(missing)), expected.error().message);

  // A real file goes through the same checks as bytes in memory.
  testing::write_fixture_file(dir / "text.zip", "not an archive");
  EXPECT_EQ(error_text(ZipArchive::open(dir / "text.zip")), NO_END);
}

TEST(ZipEntryOpenTest, RefusesBadHeadersEncryptionAndUnknownMethods) {
  // Takes the entry by value and hands back the changed copy, so `base` stays intact for the other
  // cases.
  auto with = [](FixtureEntry e, auto change) {
    change(e);
    return e;
  };
  const FixtureEntry base = deflated_entry("payload/app.dll", sample_text(3000));
  // Each case changes one thing. An offset of 1 points into the middle of the first entry's
  // header. The faulty entry is the last one, so its data ends right where the directory begins
  // and one more declared byte reaches into it. AES must be reported as a missing password, not as
  // an unknown method, while the other foreign methods get the method message.
  const struct {
    const char* label;
    FixtureEntry entry;
    std::string expected;
  } cases[] = {
      {"local signature", with(base, [](FixtureEntry& e) { e.local_signature = 0x04034b51; }), BAD_LOCAL},
      {"central-directory signature in place of the local one",
       with(base, [](FixtureEntry& e) { e.local_signature = ZIP_CENTRAL_HEADER_SIGNATURE; }), BAD_LOCAL},
      {"local offset not at a header", with(base, [](FixtureEntry& e) { e.local_offset_override = 1; }),
       BAD_LOCAL},
      {"local offset far beyond the file",
       with(base, [](FixtureEntry& e) { e.local_offset_override = 0x7FFFFFFF; }), BAD_LOCAL},
      {"data reaching into the directory", with(base, [](FixtureEntry& e) { e.compressed_size += 1; }),
       "invalid Zip archive: Entry data overlaps the central directory"},
      {"traditional encryption", with(base, [](FixtureEntry& e) { e.flags |= ZIP_FLAG_ENCRYPTED; }), PASSWORD},
      {"encrypted stored entry",
       with(stored_entry("a.txt", "alpha"), [](FixtureEntry& e) { e.flags |= ZIP_FLAG_ENCRYPTED; }), PASSWORD},
      {"AES method", with(base, [](FixtureEntry& e) { e.method = ZIP_METHOD_AES; }), PASSWORD},
      {"LZMA", with(base, [](FixtureEntry& e) { e.method = 14; }), METHOD},
      {"Deflate64", with(base, [](FixtureEntry& e) { e.method = 9; }), METHOD},
      {"XZ", with(base, [](FixtureEntry& e) { e.method = 95; }), METHOD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A good entry first: the fault must be reported for the faulty entry only.
    auto archive = ZipArchive::open_bytes(build_zip({stored_entry("ok.txt", "fine"), c.entry}));
    // The archive itself has to open. These faults are found only when the entry is asked for, so
    // one bad entry doesn't lock out the others.
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->entry_count(), 2u);
    EXPECT_TRUE(archive->entry(0));
    EXPECT_EQ(error_text(archive->entry(1)), c.expected);
  }
}

TEST(ZipEntryOpenTest, OpensEntriesInAnyOrder) {
  // Small entries share read-ahead windows of local headers; the large one forces new windows.
  const std::vector<std::string> contents = {"a", "bb", sample_text(200000), "dddd", sample_text(70000), "f"};
  std::vector<FixtureEntry> entries;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // The names are "a", "bb", "ccc" and so on, so the distance from a header to its data differs
    // for each entry.
    entries.push_back(stored_entry(std::string(i + 1, static_cast<char>('a' + i)), contents[i]));
  }
  auto archive = ZipArchive::open_bytes(build_zip(entries));
  ASSERT_TRUE(archive) << archive.error().message;
  // Goes forwards, backwards and back to entries already read, so a window kept from an earlier
  // entry has to be replaced when it doesn't cover the one asked for.
  for (const std::size_t i : {3, 0, 2, 1, 5, 4, 3, 0, 5}) {
    SCOPED_TRACE(i);
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->name, entries[i].name);
    EXPECT_TRUE(archive->read_entry(*entry).value_or("<error>") == contents[i]);
  }
}

TEST(ZipEntryStreamTest, RefusesDataThatDisagreesWithItsHeaders) {
  // Each fault in text that fits the input window and in noise that needs the whole-entry
  // buffer; reads of 1 MiB take both whole, so Deflate and Zstandard decode them in one call.
  for (const std::string& text : {sample_text(5000), noise(300000)}) {
    SCOPED_TRACE("entry of " + std::to_string(text.size()) + " bytes");
    // Works on a copy, so each good entry below can serve several cases.
    auto with = [](FixtureEntry e, auto change) {
      change(e);
      return e;
    };
    // Flipping one bit is certain to make the stored CRC wrong, whatever it was.
    auto bad_crc = [](FixtureEntry& e) { e.crc32 ^= 1; };
    // For the text of 5000 bytes the header then says 4990. The decoder has 10 bytes more to give,
    // which must be refused, not cut off. The opposite change says 5010.
    auto declare_less = [](FixtureEntry& e) { e.uncompressed_size -= 10; };
    auto declare_more = [](FixtureEntry& e) { e.uncompressed_size += 10; };
    auto cut_data = [](FixtureEntry& e) {
      // The data is shortened first and the size read from it afterwards. Header and file agree on
      // the length, and the compressed stream alone is incomplete.
      e.data.resize(e.data.size() / 2);
      e.compressed_size = e.data.size();
    };
    // The rest of the stream follows the entry in the file, but past its declared size.
    auto hide_tail = [](FixtureEntry& e) { e.compressed_size -= 4; };
    const FixtureEntry stored = stored_entry("s.bin", text);
    const FixtureEntry deflated = deflated_entry("d.bin", text);
    const FixtureEntry bzip2 = compressed_entry("b.bin", ZIP_METHOD_BZIP2, testing::bzip2_compress(text), text);
    const FixtureEntry zstd = compressed_entry("z.bin", ZIP_METHOD_ZSTD, testing::zstd_compress(text), text);
    // Each starts the way its codec expects and then breaks a rule at once.
    auto garbage = [&](std::uint16_t method, std::string data) {
      // The CRC and uncompressed size are those of `text` and the compressed size is that of the
      // garbage, so the refusal has to come from the decoder.
      return compressed_entry("g.bin", method, std::move(data), text);
    };

    // Each codec is taken through the same faults: a wrong checksum, too much output, too little
    // output and input that stops early. Stored data has no stream to cut, so it has no case of
    // the last kind. The window case asks for 2^28 bytes, 256 MiB, to decode a far smaller text.
    const struct {
      const char* label;
      FixtureEntry entry;
      std::string expected;
    } cases[] = {
        {"stored, wrong CRC", with(stored, bad_crc), "Invalid checksum"},
        {"Deflate, wrong CRC", with(deflated, bad_crc), "Invalid checksum"},
        {"bzip2, wrong CRC", with(bzip2, bad_crc), "Invalid checksum"},
        {"Zstandard, wrong CRC", with(zstd, bad_crc), "Invalid checksum"},
        {"stored, more data than declared", with(stored, declare_less), TOO_LARGE},
        {"Deflate inflating past its size", with(deflated, declare_less), TOO_LARGE},
        {"bzip2 inflating past its size", with(bzip2, declare_less), TOO_LARGE},
        {"Zstandard inflating past its size", with(zstd, declare_less), TOO_LARGE},
        {"stored, less data than declared", with(stored, declare_more), TOO_SHORT},
        {"Deflate ending short", with(deflated, declare_more), TOO_SHORT},
        {"bzip2 ending short", with(bzip2, declare_more), TOO_SHORT},
        {"Zstandard ending short", with(zstd, declare_more), TOO_SHORT},
        {"Deflate cut in half", with(deflated, cut_data), TRUNCATED},
        {"bzip2 cut in half", with(bzip2, cut_data), TRUNCATED},
        {"Zstandard cut in half", with(zstd, cut_data), TRUNCATED},
        {"Deflate tail past the compressed size", with(deflated, hide_tail), TRUNCATED},
        {"Zstandard tail past the compressed size", with(zstd, hide_tail), TRUNCATED},
        {"Deflate garbage", garbage(ZIP_METHOD_DEFLATE, "\x07 reserved block type"), "invalid Zip archive: Corrupt Deflate data"},
        {"bzip2 garbage", garbage(ZIP_METHOD_BZIP2, "BZh9 no block magic here"), "invalid Zip archive: Corrupt bzip2 data"},
        {"Zstandard garbage", garbage(ZIP_METHOD_ZSTD, "not a Zstandard frame"), "invalid Zip archive: Corrupt Zstandard data"},
        // Decoding in one call needs no window, but accepts no frame the stream refuses.
        {"Zstandard window beyond the stream's limit",
         compressed_entry("w.bin", ZIP_METHOD_ZSTD, zstd_frame_with_window(text, 28), text),
         "unsupported Zip archive: Zstandard window size is too large"},
    };
    for (const auto& c : cases) {
      // The same message is expected whether the data comes in single bytes, in blocks or in one
      // piece, so no route through the decoder may skip a check.
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
        if (chunk == 1 && text.size() > 5000) continue;  // one byte at a time shows nothing more
        SCOPED_TRACE(std::string(c.label) + ", reads of " + std::to_string(chunk));
        auto archive = ZipArchive::open_bytes(build_zip({c.entry}));
        ASSERT_TRUE(archive) << archive.error().message;
        auto entry = archive->entry(0);
        // Headers are consistent enough for the entry to open in each case, and the fault must
        // come out while its data is read.
        ASSERT_TRUE(entry) << entry.error().message;
        const Drained drained = drain(*archive, *entry, chunk);
        EXPECT_EQ(drained.error.value_or("<no error>"), c.expected);
        // The last declared byte is held back until the end was checked.
        EXPECT_LT(drained.content.size(), entry->uncompressed_size);
        // Whatever was handed out before the error must be the true start of the text, never wrong
        // bytes.
        EXPECT_EQ(drained.content, text.substr(0, drained.content.size()));
      }
    }
  }
}

TEST(ZipEntryStreamTest, ErrorIsRepeatedAfterFailure) {
  FixtureEntry e = stored_entry("a.txt", "alpha");
  // Seven is not the CRC of "alpha", while sizes and data are right, so only the checksum can
  // fail.
  e.crc32 = 7;
  auto archive = ZipArchive::open_bytes(build_zip({e}));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  auto stream = archive->open_stream(*entry);
  ASSERT_TRUE(stream);
  // Larger than the five bytes of content, so the first read already reaches the end and its
  // check.
  char buffer[16];
  EXPECT_EQ(error_text(stream->read(buffer)), "Invalid checksum");
  // A second read that returned 0 would look like a normal end of the entry to a caller that had
  // missed the first error.
  EXPECT_EQ(error_text(stream->read(buffer)), "Invalid checksum");
}

TEST(ZipEntryStreamTest, ReadsEveryMethodAndFrameLayout) {
  const std::string text = sample_text(200000);
  // Two Zstandard frames back to back, the second with a content checksum, as a
  // multi-threaded or appending producer writes them.
  std::string two_frames = testing::zstd_compress(text.substr(0, 70000));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    // Compresses the remaining 130000 bytes. The buffer is sized for the whole text, so it has
    // room to spare.
    const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), text.data() + 70000, text.size() - 70000);
    ASSERT_FALSE(ZSTD_isError(n));
    ZSTD_freeCCtx(cctx);
    // The entry built from this states the size and CRC of the whole text, so a reader that stops
    // at the end of the first frame comes out 130000 bytes short.
    two_frames.append(frame, 0, n);
  }
  // 1 MiB, so that compressed it is still well above the 64 KiB input window.
  const std::string incompressible = noise(1 << 20);
  FixtureEntry zip64_sizes = deflated_entry("zip64.txt", text);
  zip64_sizes.zip64 = true;

  // The empty entries matter because their compressed form is not empty for Deflate, bzip2 and
  // Zstandard: the decoder has input to work through and must still end with no output and no
  // error.
  const struct {
    const char* label;
    FixtureEntry entry;
    std::string content;
  } cases[] = {
      {"stored", stored_entry("s", text), text},
      {"Deflate", deflated_entry("d", text), text},
      {"bzip2", compressed_entry("b", ZIP_METHOD_BZIP2, testing::bzip2_compress(text), text), text},
      {"Zstandard", compressed_entry("z", ZIP_METHOD_ZSTD, testing::zstd_compress(text), text), text},
      {"Zstandard, two frames", compressed_entry("z2", ZIP_METHOD_ZSTD, two_frames, text), text},
      {"ZIP64 extra fields", zip64_sizes, text},
      // Larger than the input window, read whole (in one call with reads of 1 MiB).
      {"Deflate, whole entry beyond the input window", deflated_entry("w", incompressible), incompressible},
      {"Zstandard, whole entry beyond the input window",
       compressed_entry("w", ZIP_METHOD_ZSTD, testing::zstd_compress(incompressible), incompressible), incompressible},
      {"empty stored", stored_entry("e", ""), ""},
      {"empty Deflate", deflated_entry("e", ""), ""},
      {"empty bzip2", compressed_entry("e", ZIP_METHOD_BZIP2, testing::bzip2_compress(""), ""), ""},
      {"empty Zstandard", compressed_entry("e", ZIP_METHOD_ZSTD, testing::zstd_compress(""), ""), ""},
  };
  for (const auto& c : cases) {
    // Seven doesn't divide 200000, so the last read is a partial one, and small reads leave the
    // decoder with output waiting between calls. The large size takes the whole entry at once.
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.label) + ", reads of " + std::to_string(chunk));
      FixtureEnd end;
      end.zip64 = c.entry.zip64;
      // The small entry in front moves the tested one away from offset 0, so its local header
      // offset has to be read and used.
      auto archive = ZipArchive::open_bytes(build_zip({stored_entry("first", "1"), c.entry}, end));
      ASSERT_TRUE(archive) << archive.error().message;
      auto entry = archive->entry(1);
      ASSERT_TRUE(entry) << entry.error().message;
      EXPECT_EQ(entry->uncompressed_size, c.content.size());
      EXPECT_EQ(entry->compressed_size, c.entry.data.size());
      const Drained drained = drain(*archive, *entry, chunk);
      // The error is checked before the content, so a failing case names its reason and not just a
      // mismatch.
      EXPECT_EQ(drained.error.value_or("<no error>"), "<no error>");
      EXPECT_TRUE(drained.content == c.content);
    }
  }
}

TEST(ZipEntryStreamTest, OutlivesItsArchiveObject) {
  auto archive = ZipArchive::open_bytes(build_zip({deflated_entry("a.txt", "kept alive by the stream")}));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  auto stream = archive->open_stream(*entry);
  ASSERT_TRUE(stream);
  // Assigning an error drops the archive held in the result while the stream is still open. The
  // stream has not read anything yet, so it must keep the underlying bytes alive by itself.
  archive = make_error("replaced");
  std::string buffer(100, '\0');
  // The buffer is longer than the 24 bytes of text, and the test expects one read to return them
  // all.
  auto n = stream->read(buffer);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(buffer.substr(0, *n), "kept alive by the stream");
}

TEST(ZipEntryTest, DecodesNamesAndAttributes) {
  // Sets only the fields that decide how a name and mode are understood. The content is a single
  // byte and plays no part.
  auto entry_with = [](std::string name, std::uint16_t flags, std::uint16_t made_by, std::uint32_t attributes) {
    FixtureEntry e = stored_entry(std::move(name), "x");
    e.flags = flags;
    e.version_made_by = made_by;
    e.external_attributes = attributes;
    return e;
  };
  // The high byte names the system that made the entry, 3 for Unix, and the low byte the version,
  // 30 for 3.0.
  constexpr std::uint16_t UNIX = 3 << 8 | 30;
  // A high byte of 0 means DOS, whose attributes hold no Unix mode.
  constexpr std::uint16_t DOS = 20;
  // Without the UTF-8 flag the bytes are code page 437, so 0x81 becomes "ü" and 0xE1 becomes "ß".
  // A Unix mode sits in the upper 16 bits of the attributes: octal 100755 is 0x81ED, stored as
  // 0x81ED0000. The same bits from a DOS host must be ignored, and a zero mode from a Unix host
  // counts as no mode. Only a trailing slash makes a folder, whatever the attributes say.
  const struct {
    const char* label;
    FixtureEntry entry;
    std::string name;
    bool is_directory;
    std::optional<std::uint32_t> unix_mode;
  } cases[] = {
      {"ASCII", entry_with("bin/app.exe", 0, DOS, 0x20), "bin/app.exe", false, std::nullopt},
      {"code page 437", entry_with("\x81" "ber/\xe1.txt", 0, DOS, 0), "\xc3\xbc" "ber/\xc3\x9f.txt", false,
       std::nullopt},
      {"code page 437 box drawing", entry_with("\xc9\xcd\xbb", 0, DOS, 0), "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97",
       false, std::nullopt},
      {"UTF-8 flag", entry_with("\xe6\x9b\xb4\xe6\x96\xb0.txt", ZIP_FLAG_UTF8, DOS, 0),
       "\xe6\x9b\xb4\xe6\x96\xb0.txt", false, std::nullopt},
      {"UTF-8 flag with malformed bytes", entry_with("a\xff\xc3.txt", ZIP_FLAG_UTF8, DOS, 0),
       "a\xef\xbf\xbd\xef\xbf\xbd.txt", false, std::nullopt},
      {"UTF-8 flag with an encoded surrogate", entry_with("\xed\xa0\x80", ZIP_FLAG_UTF8, DOS, 0),
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, std::nullopt},
      {"folder", entry_with("pkg/", 0, DOS, 0x10), "pkg/", true, std::nullopt},
      {"backslash is not a folder", entry_with("pkg\\", 0, DOS, 0x10), "pkg\\", false, std::nullopt},
      {"Unix executable", entry_with("run.sh", 0, UNIX, 0100755u << 16), "run.sh", false, 0100755},
      {"Unix folder", entry_with("d/", 0, UNIX, (040700u << 16) | 0x10), "d/", true, 040700},
      {"Unix host without mode", entry_with("plain", 0, UNIX, 0), "plain", false, std::nullopt},
      {"DOS host ignores high bits", entry_with("dos", 0, DOS, 0100755u << 16), "dos", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = ZipArchive::open_bytes(build_zip({c.entry}));
    ASSERT_TRUE(archive) << archive.error().message;
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry) << entry.error().message;
    // The raw name must stay the exact bytes of the file, even where the decoded name differs or
    // had to be repaired.
    EXPECT_EQ(entry->raw_name, c.entry.name);
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->is_directory, c.is_directory);
    EXPECT_EQ(entry->unix_mode, c.unix_mode);
  }
}

// A name flagged as UTF-8 is repaired by the text layer's rule: each maximal invalid subpart
// (a lead byte with the continuation bytes that fit it) becomes one U+FFFD, not one per byte.
TEST(ZipEntryTest, FlaggedNameRepairReplacesEachMaximalInvalidSubpartOnce) {
  const std::string FFFD = "\xef\xbf\xbd";
  // The literals are split because a hex escape takes in all hex digits that follow it: "\x82A"
  // would be read as one escape. In the first case E2 82 is a good start of a three-byte
  // character, so both bytes together become one U+FFFD. In the last case neither 80 can start a
  // character, so each gets its own.
  const struct {
    std::string raw_name;
    std::string name;
  } cases[] = {
      {"\xe2\x82" "A", FFFD + "A"},                      // three-byte sequence cut by ASCII
      {"\xf0\x9f\x98" ".txt", FFFD + ".txt"},            // four-byte sequence cut by ASCII
      {"\xf0\x9f\x98" "\xc3\xa4", FFFD + "\xc3\xa4"},    // cut by the start of a valid one
      {"d/\xe4\xbd", "d/" + FFFD},                       // cut by the end of the name
      {"a\x80\x80z", "a" + FFFD + FFFD + "z"},            // lone continuation bytes
  };
  for (const auto& c : cases) {
    // Prints the raw bytes in escaped form, as a malformed name would garble the trace.
    SCOPED_TRACE(::testing::PrintToString(c.raw_name));
    FixtureEntry e = stored_entry(c.raw_name, "x");
    e.flags = ZIP_FLAG_UTF8;
    auto archive = ZipArchive::open_bytes(build_zip({e}));
    ASSERT_TRUE(archive) << archive.error().message;
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->raw_name, c.raw_name);
    EXPECT_EQ(entry->name, c.name);
  }
}

TEST(ZipEntryTest, ZipSixtyFourFieldsDeclareSizesBeyondFourGiB) {
  // Only the declared sizes are checked: the data is a Zstandard frame far shorter than its
  // output, read a little way into the stream.
  const std::uint64_t huge = (std::uint64_t{1} << 32) + 123;
  FixtureEntry e = compressed_entry("big.bin", ZIP_METHOD_ZSTD, testing::zstd_compress(std::string(1 << 20, '\0')),
                                    std::string(1 << 20, '\0'));
  // Raised only after the entry was built from 1 MiB of zeros, so the frame stays valid and just
  // its declared output is too large. The end of the stream, where this would be refused, is never
  // reached.
  e.uncompressed_size = huge;
  e.zip64 = true;
  FixtureEnd end;
  end.zip64 = true;
  auto archive = ZipArchive::open_bytes(build_zip({stored_entry("small", "s"), e}, end));
  ASSERT_TRUE(archive) << archive.error().message;
  auto entry = archive->entry(1);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->uncompressed_size, huge);
  EXPECT_EQ(entry->compressed_size, e.data.size());
  auto stream = archive->open_stream(*entry);
  ASSERT_TRUE(stream);
  // Filled with 'x' so that the zeros checked below must have been written by the read.
  std::string buffer(4096, 'x');
  auto n = stream->read(buffer);
  ASSERT_TRUE(n) << n.error().message;
  // Without this a read of 0 bytes would pass the comparison that follows, as two empty strings
  // are equal.
  EXPECT_GT(*n, 0u);
  EXPECT_EQ(buffer.substr(0, *n), std::string(*n, '\0'));
}

TEST(ZipEntryTest, ZipSixtyFourExtraFieldMustHoldWhatItReplaces) {
  FixtureEntry e = stored_entry("a.txt", "alpha");
  e.zip64 = true;
  std::string bytes = build_zip({e});
  // Shrink the central ZIP64 field's declared length from 24 to 8 bytes: it no longer holds
  // the compressed size and offset that the header defers to it.
  const std::size_t central = bytes.find("PK\x01\x02");
  // The extra field comes right after the fixed header and the name.
  const std::size_t extra = central + ZIP_CENTRAL_HEADER_SIZE + e.name.size();
  // Skips the 2-byte ID to reach the low byte of the length. With 8 bytes left only the
  // uncompressed size fits, while the header's 32-bit fields still send the reader to the field
  // for all three values.
  bytes[extra + 2] = 8;
  EXPECT_EQ(error_text(ZipArchive::open_bytes(bytes)), "invalid Zip archive: Invalid ZIP64 extra field");
}

// Runs a shell command; false when it fails (or no shell tool is there, as under Wine).
bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// Single quotes keep spaces and other special characters in a path from being read by the shell.
// The path itself must not contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Binary mode keeps line ends as they are, since the bytes are compared with archive content.
std::string read_disk_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a small folder tree, lets the installed zip tool pack it and compares what the reader
// finds with the tree on disk. The tests differ only in how zip is called and which method they
// expect to meet.
class InfoZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!run("zip -v")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    source_ = dir_ / "src";
    testing::write_text(source_ / "readme.txt", sample_text(40000));
    testing::write_text(source_ / "bin" / "run.sh", "#!/bin/sh\necho started\n");
    // Gives one file execute bits, so the comparison of modes covers more than the default ones.
    fs::permissions(source_ / "bin" / "run.sh", fs::perms(0755));
    std::string noise(300000, '\0');
    std::uint32_t x = 99;
    // The state wraps at 2^32 and its top byte is used, as the low bits of such a generator repeat
    // quickly. Data like this hardly compresses, so zip may choose to store it as it is.
    for (char& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    testing::write_text(source_ / "data" / "noise.bin", noise);
    testing::write_text(source_ / "data" / "empty.txt", "");
    fs::create_directories(source_ / "empty-folder");
  }

  // Checks every entry of `zip_path` against the folder it was made from.
  void expect_matches_source(const fs::path& zip_path, std::uint16_t method) {
    auto archive = ZipArchive::open(zip_path);
    ASSERT_TRUE(archive) << archive.error().message;
    // The folders are bin, data and empty-folder. The last has no files, so its own entry is the
    // only trace of it in the archive.
    ASSERT_EQ(archive->entry_count(), 7u);  // 4 files and 3 folders
    bool method_seen = false;
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      auto entry = archive->entry(i);
      ASSERT_TRUE(entry) << entry.error().message;
      SCOPED_TRACE(entry->name);
      const fs::path on_disk = source_ / entry->name;
      EXPECT_EQ(entry->is_directory, fs::is_directory(on_disk));
      ASSERT_TRUE(entry->unix_mode);
      // Only the permission bits are compared, as the file type bits are covered by the folder
      // check above.
      EXPECT_EQ(*entry->unix_mode & 0777, static_cast<std::uint32_t>(fs::status(on_disk).permissions()) & 0777);
      // One entry with the expected method is enough: zip stores folders and files that gain
      // nothing from compression, whatever method was asked for.
      method_seen = method_seen || entry->method == method;
      auto content = archive->read_entry(*entry);
      ASSERT_TRUE(content) << content.error().message;
      // A folder entry has to read as empty content and not as an error.
      EXPECT_TRUE(*content == (entry->is_directory ? "" : read_disk_file(on_disk)));
    }
    EXPECT_TRUE(method_seen);
  }

  testing::TempDir dir_;
  fs::path source_;
};

TEST_F(InfoZipArchiveTest, ReadsDeflateArchive) {
  // Running zip inside the source folder keeps the names relative to it, which is how
  // expect_matches_source finds them on disk. The archive goes one level up, so it doesn't pack
  // itself.
  ASSERT_TRUE(run("cd " + quoted(source_) + " && zip -q -r -X ../deflate.zip ."));
  expect_matches_source(dir_ / "deflate.zip", ZIP_METHOD_DEFLATE);
}

TEST_F(InfoZipArchiveTest, ReadsBzip2Archive) {
  // A zip tool that was built without bzip2 makes the command fail, and the test with it.
  ASSERT_TRUE(run("cd " + quoted(source_) + " && zip -q -r -X -Z bzip2 ../bzip2.zip ."));
  expect_matches_source(dir_ / "bzip2.zip", ZIP_METHOD_BZIP2);
}

TEST_F(InfoZipArchiveTest, ReadsPipedArchiveWithDataDescriptors) {
  // Written to a pipe, zip cannot go back to its local headers: sizes and CRC follow the data
  // in descriptors, and only the central directory has them. Extra fields stay in (no -X).
  ASSERT_TRUE(run("cd " + quoted(source_) + " && zip -q -r - . | cat > ../piped.zip"));
  // This passes only if sizes and CRC are taken from the central directory, for the local headers
  // of such an archive don't have them.
  expect_matches_source(dir_ / "piped.zip", ZIP_METHOD_DEFLATE);
  auto archive = ZipArchive::open(dir_ / "piped.zip");
  ASSERT_TRUE(archive);
  bool descriptor_seen = false;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    // Bit 3 of the flags marks an entry whose sizes follow its data. Checking that it occurs
    // proves that the pipe really produced the layout under test.
    descriptor_seen = descriptor_seen || (archive->entry(i).value().flags & 0x08) != 0;
  }
  EXPECT_TRUE(descriptor_seen);
}

TEST(PythonZipfileArchiveTest, ReadsEntriesOfEveryKind) {
  // The compression modules are imported as well, because the script can't write its bzip2 and
  // LZMA entries without them.
  if (!run("python3 -c 'import zipfile, bz2, lzma'")) GTEST_SKIP() << "python3 with zipfile is not available";
  testing::TempDir dir;
  testing::write_text(dir / "make.py", R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.comment = b'made by zipfile'
    z.writestr('stored.txt', 'stored content', compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', 'deflate me ' * 3000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('bzip2.txt', 'bzip2 me ' * 3000, compress_type=zipfile.ZIP_BZIP2)
    z.writestr('\u66f4\u65b0/\u00e9t\u00e9.txt', 'unicode name', compress_type=zipfile.ZIP_DEFLATED)
    info = zipfile.ZipInfo('tool.sh')
    info.create_system = 3
    info.external_attr = 0o100755 << 16
    z.writestr(info, '#!/bin/sh\n')
    with z.open('forced-zip64.bin', 'w', force_zip64=True) as f:
        f.write(b'zip64 local header')
    z.writestr('lzma.txt', 'lzma', compress_type=zipfile.ZIP_LZMA)
)");
  ASSERT_TRUE(run("python3 " + quoted(dir / "make.py") + " " + quoted(dir / "py.zip")));
  auto archive = ZipArchive::open(dir / "py.zip");
  ASSERT_TRUE(archive) << archive.error().message;
  // Listed in the order the script writes the entries, since they are matched by index. For the
  // mode, no value means that it isn't compared, not that the entry must lack one.
  const struct {
    std::string name;
    std::string content_or_error;
    std::optional<std::uint32_t> unix_mode;
  } expected[] = {
      {"stored.txt", "stored content", std::nullopt},
      {"deflated.txt", [] { std::string s; for (int i = 0; i < 3000; ++i) s += "deflate me "; return s; }(),
       std::nullopt},
      {"bzip2.txt", [] { std::string s; for (int i = 0; i < 3000; ++i) s += "bzip2 me "; return s; }(),
       std::nullopt},
      {"\xe6\x9b\xb4\xe6\x96\xb0/\xc3\xa9t\xc3\xa9.txt", "unicode name", std::nullopt},
      {"tool.sh", "#!/bin/sh\n", 0100755},
      {"forced-zip64.bin", "zip64 local header", std::nullopt},
      {"lzma.txt", METHOD, std::nullopt},
  };
  ASSERT_EQ(archive->entry_count(), std::size(expected));
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    SCOPED_TRACE(expected[i].name);
    auto entry = archive->entry(i);
    // Only the LZMA entry is meant to end here. Another entry that fails to open is caught as
    // well, because its message won't equal the content expected for it.
    if (!entry) {
      EXPECT_EQ(entry.error().message, expected[i].content_or_error);
      continue;
    }
    EXPECT_EQ(entry->name, expected[i].name);
    if (expected[i].unix_mode) {
      EXPECT_EQ(entry->unix_mode, expected[i].unix_mode);
    }
    auto content = archive->read_entry(*entry);
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, expected[i].content_or_error);
  }
}

// 66000 entries are more than the 65535 a classic end record can count, so zipfile has to write
// ZIP64 end records, and the true count can come only from them.
TEST(PythonZipfileArchiveTest, ReadsZip64ArchiveWithManyEntries) {
  if (!run("python3 -c 'import zipfile'")) GTEST_SKIP() << "python3 with zipfile is not available";
  testing::TempDir dir;
  testing::write_text(dir / "make.py", R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(66000):
        z.writestr('f/%05d.txt' % i, str(i))
)");
  ASSERT_TRUE(run("python3 " + quoted(dir / "make.py") + " " + quoted(dir / "many.zip")));
  auto archive = ZipArchive::open(dir / "many.zip");
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entry_count(), 66000u);
  // The first entry, the first one whose index equals the largest 16-bit value, and the last. An
  // index cut to 16 bits would turn 65999 into 463 and return the wrong name.
  for (const std::size_t i : {std::size_t{0}, std::size_t{65535}, std::size_t{65999}}) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << entry.error().message;
    char name[16];
    // Mirrors the script's format: index 0 gives "f/00000.txt". Every index here fits in five
    // digits, so 11 characters and the closing zero fit the buffer.
    std::snprintf(name, sizeof name, "f/%05zu.txt", i);
    EXPECT_EQ(entry->name, name);
    EXPECT_EQ(archive->read_entry(*entry).value_or("<error>"), std::to_string(i));
  }
}

}  // namespace
}  // namespace brisvane
