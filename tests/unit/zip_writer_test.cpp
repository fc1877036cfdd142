// Tests of the ZIP writer: round trips through the reader, determinism, attributes, ZIP64, errors.
#include "zip/zip_writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "unit/zip_fixture.h"
#include "zip/zip_reader.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Turns a success into the fixed text "<no error>", so a single EXPECT_EQ against the wanted
// message checks both that the call failed and why. A call that wrongly succeeds then shows up as
// a text mismatch instead of touching error() on a success.
template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? "<no error>" : result.error().message;
}

// Opens in binary mode because the tests compare archives byte by byte and cut them at offsets,
// which newline translation would shift. A file that cannot be opened gives an empty string, not
// an error.
std::string read_disk_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compressible text mixed with noise, larger than the writer's and reader's buffers.
std::string mixed_content(std::size_t size) {
  std::string content;
  // The fixed seed makes the content depend on nothing but size, so a shorter result is a prefix
  // of a longer one. The arithmetic wraps at 32 bits. The first step gives 7 * 1664525 +
  // 1013904223 = 1025555898, which is divisible by 3, so any non-empty content starts with noise.
  std::uint32_t x = 7;
  while (content.size() < size) {
    x = x * 1664525 + 1013904223;
    if (x % 3 == 0) {
      // Takes the top byte because the low bits of a generator that wraps at a power of two repeat
      // after short periods and would compress too well. The assignment inside also advances x for
      // the next outer round.
      for (int i = 0; i < 64; ++i) content.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
    } else {
      content += "entry " + std::to_string(x % 97) + " repeats a little\n";
    }
  }
  // The last block usually overshoots, so the excess is cut off. A size of 0 skips the loop and
  // returns an empty string.
  content.resize(size);
  return content;
}

// A source that hands out `content` in pieces of at most `piece` bytes, with no size hint.
ZipByteSource piecewise(std::string content, std::size_t piece) {
  // The closure owns the content and its read position, so it can outlive the caller's string but
  // serves for a single pass. With 5000 bytes, a piece of 333 and a large enough buffer it returns
  // 333 fifteen times, then 5, then 0 to signal the end.
  return [content = std::move(content), piece, pos = std::size_t{0}](std::span<char> buffer) mutable
             -> Result<std::size_t> {
    // pos grows by no more than what remains, so the subtraction cannot wrap below zero.
    const std::size_t n = std::min({buffer.size(), piece, content.size() - pos});
    content.copy(buffer.data(), n, pos);
    pos += n;
    return n;
  };
}

// The result is used in trace messages and also as part of entry names, so each method needs its
// own text.
const char* method_name(ZipMethod method) {
  switch (method) {
    case ZipMethod::Stored:
      return "stored";
    case ZipMethod::Deflate:
      return "Deflate";
    case ZipMethod::Bzip2:
      return "bzip2";
    case ZipMethod::Zstd:
      return "Zstandard";
  }
  return "?";
}

constexpr ZipMethod ALL_METHODS[] = {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd};

// GoogleTest constructs a new fixture object for each test, so every test works in its own dir_
// and may reuse simple file names.
class ZipWriterTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// Writes each content twice per method and level, once as a whole string and once through a
// source, then checks the metadata and bytes the reader returns. The contents cover no data at
// all, a few bytes, and 1310720 bytes, which the source delivers in at least 14 pieces.
TEST_F(ZipWriterTest, RoundTripsEveryMethod) {
  const std::string contents[] = {"", "hello", mixed_content(1280 * 1024)};
  for (const ZipMethod method : ALL_METHODS) {
    // An empty optional leaves the choice of level to the writer; level 1 checks that an explicit
    // one is accepted too.
    for (const std::optional<int> level : {std::optional<int>{}, std::optional<int>{1}}) {
      SCOPED_TRACE(std::string(method_name(method)) + (level ? " level 1" : " default level"));
      // Stored data is not compressed, so a level has no meaning there and the default pass is
      // enough.
      if (method == ZipMethod::Stored && level) continue;
      const fs::path path = dir_ / "round.zip";
      auto writer = ZipWriter::create(path);
      ASSERT_TRUE(writer) << writer.error().message;
      ZipFileOptions options;
      options.method = method;
      options.level = level;
      for (std::size_t i = 0; i < std::size(contents); ++i) {
        ASSERT_TRUE(writer->add_file("whole/" + std::to_string(i), contents[i], options));
        // Streamed in odd pieces without a size hint: the local header reserves ZIP64 sizes.
        ASSERT_TRUE(writer->add_file("streamed/" + std::to_string(i), piecewise(contents[i], 100000), options));
      }
      // The archive is opened after finish because a ZIP reader depends on the central directory
      // at the end of the file.
      ASSERT_TRUE(writer->finish());

      auto archive = ZipArchive::open(path);
      ASSERT_TRUE(archive) << archive.error().message;
      ASSERT_EQ(archive->entry_count(), 2 * std::size(contents));
      for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        auto entry = archive->entry(i);
        ASSERT_TRUE(entry) << entry.error().message;
        SCOPED_TRACE(entry->name);
        // Entries come back in the order they were added, two per content: indexes 0 and 1 belong
        // to contents[0], 2 and 3 to contents[1], 4 and 5 to contents[2].
        const std::string& expected = contents[i / 2];
        // The cast works because the enumerators have the same values as the method numbers the
        // reader reports from the archive.
        EXPECT_EQ(entry->method, static_cast<std::uint16_t>(method));
        EXPECT_EQ(entry->uncompressed_size, expected.size());
        EXPECT_EQ(entry->crc32, testing::crc32_of(expected));
        auto content = archive->read_entry(*entry);
        ASSERT_TRUE(content) << content.error().message;
        EXPECT_TRUE(*content == expected);
      }
    }
  }
}

TEST_F(ZipWriterTest, ZstandardDataIsOrdinaryFrames) {
  // The raw entry data, cut out of the file, must decode with libzstd's one-shot decoder.
  const std::string content = mixed_content(1 << 20);
  const fs::path path = dir_ / "zstd.zip";
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  ZipFileOptions options;
  options.method = ZipMethod::Zstd;
  options.level = 9;
  ASSERT_TRUE(writer->add_file("payload.bin", content, options));
  ASSERT_TRUE(writer->add_file("streamed.bin", piecewise(content, 4096), options));
  ASSERT_TRUE(writer->finish());

  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive) << archive.error().message;
  const std::string bytes = read_disk_file(path);
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry);
    SCOPED_TRACE(entry->name);
    // The one-shot decoder wants the exact length of the frames, so a wrong data_offset or
    // compressed_size makes the decoding fail here.
    const std::string frame = bytes.substr(entry->data_offset, entry->compressed_size);
    // The 16 spare bytes let slightly overlong output decode and fail the comparison below,
    // instead of being reported as a destination that is too small.
    std::string decoded(content.size() + 16, '\0');
    // The return value is either the decoded length or an error code in the same size_t, so it
    // must pass ZSTD_isError before it is used in resize.
    const std::size_t n = ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    decoded.resize(n);
    EXPECT_TRUE(decoded == content);
  }
}

TEST_F(ZipWriterTest, SameInputsGiveSameBytes) {
  // A failed ASSERT inside this lambda returns from the lambda alone, and the test goes on to the
  // comparison. The lambda must return void for the ASSERT macros to compile.
  auto write = [&](const fs::path& path) {
    auto writer = ZipWriter::create(path);
    ASSERT_TRUE(writer);
    ZipFileOptions options;
    options.unix_mode = 0755;
    ASSERT_TRUE(writer->add_directory("app", options));
    for (const ZipMethod method : ALL_METHODS) {
      options.method = method;
      ASSERT_TRUE(writer->add_file(std::string("app/") + method_name(method), mixed_content(300000), options));
      ASSERT_TRUE(writer->add_file(std::string("app/\xc3\xa9/") + method_name(method),
                                   piecewise(mixed_content(5000), 333), options));
    }
    ASSERT_TRUE(writer->finish());
  };
  write(dir_ / "first.zip");
  write(dir_ / "second.zip");
  const std::string first = read_disk_file(dir_ / "first.zip");
  // Two unreadable files would both give empty strings and compare equal, so this rules that case
  // out.
  EXPECT_GT(first.size(), 0u);
  EXPECT_TRUE(first == read_disk_file(dir_ / "second.zip"));
}

// Writes entries that differ in which attributes are set, then compares what the reader reports
// with a table in the same order. Attributes left unset must come back as no mode and a default
// ZipDosTime.
TEST_F(ZipWriterTest, KeepsNamesModesAndTimes) {
  const fs::path path = dir_ / "attrs.zip";
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  ZipFileOptions executable;
  executable.unix_mode = 0755;
  ZipFileOptions typed;
  // This mode already holds the regular file type bits and must come back unchanged. The plain
  // 0755 above gains them and reads back as 0100755, while 0700 on a directory becomes 040700.
  typed.unix_mode = 0100640;
  ZipFileOptions folder;
  folder.unix_mode = 0700;
  ZipFileOptions dated;
  // DOS times store seconds in steps of two, so an odd value could not survive the round trip; 58
  // can.
  dated.modified = {2024, 2, 29, 13, 45, 58};
  ASSERT_TRUE(writer->add_file("bin/run.sh", "#!/bin/sh\n", executable));
  ASSERT_TRUE(writer->add_file("etc/conf", "x=1\n", typed));
  ASSERT_TRUE(writer->add_directory("var", folder));
  // The name already ends in a slash and must not get a second one, whereas "var" above is
  // expected to come back as "var/".
  ASSERT_TRUE(writer->add_directory("plain/"));
  ASSERT_TRUE(writer->add_file("\xe6\x9b\xb4\xe6\x96\xb0.txt", "dated", dated));
  ASSERT_TRUE(writer->finish());

  const struct {
    std::string name;
    bool is_directory;
    std::optional<std::uint32_t> unix_mode;
    bool utf8_flag;
    ZipDosTime modified;
  } expected[] = {
      {"bin/run.sh", false, 0100755, false, {}},
      {"etc/conf", false, 0100640, false, {}},
      {"var/", true, 040700, false, {}},
      {"plain/", true, std::nullopt, false, {}},
      {"\xe6\x9b\xb4\xe6\x96\xb0.txt", false, std::nullopt, true, {2024, 2, 29, 13, 45, 58}},
  };
  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entry_count(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->name, expected[i].name);
    EXPECT_EQ(entry->is_directory, expected[i].is_directory);
    EXPECT_EQ(entry->unix_mode, expected[i].unix_mode);
    // The flag is expected for the one name with bytes outside ASCII and must stay clear for the
    // others.
    EXPECT_EQ((entry->flags & ZIP_FLAG_UTF8) != 0, expected[i].utf8_flag);
    EXPECT_EQ(entry->modified, expected[i].modified);
  }
}

TEST_F(ZipWriterTest, AddsFilesFromDisk) {
  const std::string content = mixed_content(700000);
  testing::write_fixture_file(dir_ / "input.bin", content);
  const fs::path path = dir_ / "from-disk.zip";
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_file_from("input.bin", dir_ / "input.bin"));
  // Opening the same missing path directly supplies the expected message, so the test does not
  // hard-code text that differs between systems.
  auto missing = File::open_read(dir_ / "missing.bin");
  ASSERT_FALSE(missing);
  // A missing input fails before anything is written, so the writer goes on.
  EXPECT_EQ(error_text(writer->add_file_from("missing.bin", dir_ / "missing.bin")), missing.error().message);
  ASSERT_TRUE(writer->finish());

  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive) << archive.error().message;
  // The count of 1 shows that the failed add left no entry behind.
  ASSERT_EQ(archive->entry_count(), 1u);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(archive->read_entry(*entry).value_or("<error>") == content);
}

// Covers three states of a writer: still usable after refused arguments, stopped after a source
// fails in the middle of an entry, and already finished. The last two answer later calls with
// different messages.
TEST_F(ZipWriterTest, ReportsErrorsAndStopsAfterBrokenEntries) {
  auto writer = ZipWriter::create(dir_ / "errors.zip");
  ASSERT_TRUE(writer);
  // The levels sit just outside each range: Deflate ends at 9, bzip2 starts at 1 and Zstandard
  // ends at 22. The -1 must be refused as well, although zlib itself takes it as its default
  // level.
  const struct {
    ZipMethod method;
    int level;
  } bad_levels[] = {{ZipMethod::Deflate, 10}, {ZipMethod::Deflate, -1}, {ZipMethod::Bzip2, 0}, {ZipMethod::Zstd, 23}};
  for (const auto& c : bad_levels) {
    SCOPED_TRACE(method_name(c.method));
    ZipFileOptions options;
    options.method = c.method;
    options.level = c.level;
    EXPECT_EQ(error_text(writer->add_file("a.txt", "a", options)),
              "invalid compression level " + std::to_string(c.level) + " for ZIP entry a.txt");
  }
  // The ZIP format stores the name length in 16 bits, so 70000 bytes cannot be represented.
  EXPECT_EQ(error_text(writer->add_file(std::string(70000, 'n'), "a")), "ZIP entry name is longer than 65535 bytes");
  // Refused options write nothing, so the writer is still usable.
  ASSERT_TRUE(writer->add_file("good.txt", "good"));

  // The failure comes when the writer asks for data, after the entry has been started, which is
  // why the writer refuses everything that follows, including finish.
  ZipByteSource failing = [](std::span<char>) -> Result<std::size_t> { return make_error("disk went away"); };
  EXPECT_EQ(error_text(writer->add_file("bad.txt", failing)), "disk went away");
  EXPECT_EQ(error_text(writer->add_file("after.txt", "x")), "the ZIP writer stopped after an earlier error");
  EXPECT_EQ(error_text(writer->finish()), "the ZIP writer stopped after an earlier error");

  auto finished = ZipWriter::create(dir_ / "finished.zip");
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->finish());
  EXPECT_EQ(error_text(finished->add_directory("late")), "the ZIP writer has already finished its archive");
  EXPECT_EQ(error_text(finished->finish()), "the ZIP writer has already finished its archive");

  // Creating the same path directly yields the system's own message, which ZipWriter::create is
  // expected to pass on unchanged.
  auto nowhere = File::create(dir_ / "no-such-folder" / "x.zip");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(error_text(ZipWriter::create(dir_ / "no-such-folder" / "x.zip")), nowhere.error().message);
}

TEST_F(ZipWriterTest, WritesZip64EndRecordsForManyEntries) {
  // The classic end record counts entries in 16 bits. 70000 is over that limit and would wrap to
  // 4464 if it were simply truncated.
  constexpr std::size_t COUNT = 70000;
  const fs::path path = dir_ / "many.zip";
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  ZipFileOptions options;
  options.method = ZipMethod::Stored;
  for (std::size_t i = 0; i < COUNT; ++i) ASSERT_TRUE(writer->add_file("f/" + std::to_string(i), std::to_string(i), options));
  ASSERT_TRUE(writer->finish());

  // The classic end record can only say "see ZIP64", and a locator must precede it.
  const std::string bytes = read_disk_file(path);
  // The end record is exactly the last ZIP_EOCD_SIZE bytes because this archive has no comment
  // after it.
  const std::string eocd = bytes.substr(bytes.size() - ZIP_EOCD_SIZE);
  EXPECT_EQ(load_le32(eocd.data()), ZIP_EOCD_SIGNATURE);
  // Offset 10 holds the total number of entries; its maximum value sends readers to the ZIP64
  // record.
  EXPECT_EQ(load_le16(eocd.data() + 10), ZIP_MAX16);
  EXPECT_EQ(load_le32(bytes.data() + bytes.size() - ZIP_EOCD_SIZE - ZIP64_LOCATOR_SIZE), ZIP64_LOCATOR_SIGNATURE);

  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entry_count(), COUNT);
  // Index 65535 is the 65536th entry, the first one that a 16-bit count cannot cover; the other
  // two are the ends of the list.
  for (const std::size_t i : {std::size_t{0}, std::size_t{65535}, COUNT - 1}) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->name, "f/" + std::to_string(i));
    EXPECT_EQ(archive->read_entry(*entry).value_or("<error>"), std::to_string(i));
  }
}

// Runs a shell command; false when it fails (or no shell tool is there, as under Wine).
bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

TEST_F(ZipWriterTest, OtherReadersAcceptTheOutput) {
  const bool have_unzip = run("unzip -v");
  // Importing bz2 in the probe matters because Python can be built without it, and the bzip2
  // entries would then fail for reasons unrelated to the writer.
  const bool have_python = run("python3 -c 'import zipfile, bz2'");
  if (!have_unzip && !have_python) GTEST_SKIP() << "neither unzip nor python3 is installed";
  const fs::path path = dir_ / "for-others.zip";
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  ZipFileOptions options;
  options.unix_mode = 0644;
  ASSERT_TRUE(writer->add_directory("app", options));
  // Zstandard is left out because common builds of unzip and Python's zipfile cannot decode it.
  for (const ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2}) {
    options.method = method;
    ASSERT_TRUE(writer->add_file(std::string("app/") + method_name(method), mixed_content(200000), options));
    ASSERT_TRUE(writer->add_file(std::string("app/streamed-") + method_name(method),
                                 piecewise(mixed_content(1000), 10), options));
  }
  ASSERT_TRUE(writer->add_file("app/\xc3\xa9t\xc3\xa9.txt", "summer"));
  ASSERT_TRUE(writer->finish());

  const std::string quoted = "'" + path.string() + "'";
  if (have_unzip) {
    EXPECT_TRUE(run("unzip -tq " + quoted));
  }
  if (have_python) {
    EXPECT_TRUE(run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                    "sys.exit(z.testzip() is not None or len(z.namelist()) != 8 "
                    "or \"app/\\u00e9t\\u00e9.txt\" not in z.namelist())' " +
                    quoted));
  }
}

TEST_F(ZipWriterTest, EntryBeyondFourGiBRoundTrips) {
  // 4 GiB and a few bytes of zeros through Zstandard: small on disk, but every size field
  // and the stream's 64-bit counters are exercised for real.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 5;
  const fs::path path = dir_ / "big.zip";
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer);
  std::uint64_t left = size;
  // Captures left by reference, so the counter must outlive the add_file call. Once it reaches 0
  // the source returns 0, which ends the entry.
  ZipByteSource zeros = [&left](std::span<char> buffer) -> Result<std::size_t> {
    // The minimum is taken in 64 bits before narrowing, since left starts above what a 32-bit
    // size_t can hold. The result is bounded by the buffer, so the cast loses nothing.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    std::fill_n(buffer.data(), n, '\0');
    left -= n;
    return n;
  };
  ZipFileOptions options;
  options.method = ZipMethod::Zstd;
  options.level = 1;
  ASSERT_TRUE(writer->add_file("zeros.bin", zeros, options));
  ASSERT_TRUE(writer->add_file("after.txt", "after"));
  ASSERT_TRUE(writer->finish());

  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive) << archive.error().message;
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry) << entry.error().message;
  // The size is 4294967301; a reader or writer that kept just the low 32 bits would report 5.
  EXPECT_EQ(entry->uncompressed_size, size);
  // Reads through a stream so that the 4 GiB are checked block by block instead of being held in
  // memory.
  auto stream = archive->open_stream(*entry);
  ASSERT_TRUE(stream);
  std::vector<char> buffer(1 << 20);
  const std::vector<char> zero_block(buffer.size(), '\0');
  std::uint64_t total = 0;
  bool all_zero = true;
  while (true) {
    auto n = stream->read(buffer);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    // A read cannot return more than buffer.size(), and zero_block has that same length, so the
    // comparison stays in bounds.
    all_zero = all_zero && std::memcmp(buffer.data(), zero_block.data(), *n) == 0;
    total += *n;
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(all_zero);
  // The small entry after the big one checks that the writer's counters start afresh and that its
  // offsets still fit.
  auto after = archive->entry(1);
  ASSERT_TRUE(after);
  EXPECT_EQ(archive->read_entry(*after).value_or("<error>"), "after");
}

// Compresses `content` the way a worker thread does before handing the entry to the writer.
ZipCompressedData compress_ahead(ZipMethod method, std::optional<int> level, const std::string& content,
                                 std::string& compressed) {
  auto compressor = ZipEntryCompressor::create(method, level, "entry");
  EXPECT_TRUE(compressor) << error_text(compressor);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded by
  // EXPECT and the function leaves before using the missing compressor.
  if (!compressor) return {};
  const ZipEntryCompressor::Sink sink = [&compressed](std::string_view bytes) -> Status {
    compressed += bytes;
    return {};
  };
  // Feeds the content in chunks of ZIP_CONTENT_CHUNK_SIZE, the last one shorter if needed. Empty
  // content skips the loop, yet finish still runs and may emit the bytes that an empty stream
  // needs.
  for (std::size_t pos = 0; pos < content.size(); pos += ZipEntryCompressor::ZIP_CONTENT_CHUNK_SIZE) {
    const std::size_t n = std::min(ZipEntryCompressor::ZIP_CONTENT_CHUNK_SIZE, content.size() - pos);
    EXPECT_TRUE(compressor->add({content.data() + pos, n}, sink));
  }
  // finish can still send bytes to the sink, so data() is read after it to cover the whole output.
  EXPECT_TRUE(compressor->finish(sink));
  return compressor->data();
}

// Builds the same three-entry archive twice, once letting the writer compress the middle entry and
// once handing it finished data, and requires identical files. The entries around it would expose
// wrong offsets or sizes left by either route.
TEST_F(ZipWriterTest, PrecompressedEntriesMatchAddFileByteForByte) {
  struct Case {
    const char* label;
    std::size_t size;
    std::optional<int> level;
    bool size_hint;  // without it the local header carries a ZIP64 field
  };
  const Case cases[] = {
      {"empty", 0, std::nullopt, true},
      {"small", 100, std::nullopt, true},
      {"several chunks", 700 * 1024 + 3, std::nullopt, true},
      {"exactly one chunk", ZipEntryCompressor::ZIP_CONTENT_CHUNK_SIZE, 1, true},
      {"no size hint", 300 * 1024, std::nullopt, false},
  };
  for (const ZipMethod method : ALL_METHODS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method_name(method)) + ", " + c.label);
      const std::string content = mixed_content(c.size);
      ZipFileOptions options;
      options.method = method;
      options.level = c.level;
      options.unix_mode = 0755;
      options.modified = ZipDosTime{2024, 5, 1, 12, 30, 10};
      // The same options go to both writers, so the hint, or its absence, shapes both local
      // headers alike.
      if (c.size_hint) options.size_hint = content.size();

      const fs::path streamed = dir_ / "streamed.zip";
      auto a = ZipWriter::create(streamed);
      ASSERT_TRUE(a);
      ASSERT_TRUE(a->add_file("first.txt", "before"));
      ASSERT_TRUE(a->add_file("d\xc3\xa9j\xc3\xa0/file.bin", piecewise(content, 1 << 20), options));
      ASSERT_TRUE(a->add_file("last.txt", "after"));
      ASSERT_TRUE(a->finish());

      std::string compressed;
      // This call fills compressed, so it has to come before the source below copies it.
      const ZipCompressedData data = compress_ahead(method, c.level, content, compressed);
      const fs::path ahead = dir_ / "ahead.zip";
      auto b = ZipWriter::create(ahead);
      ASSERT_TRUE(b);
      ASSERT_TRUE(b->add_file("first.txt", "before"));
      // Pieces of 4000 bytes cut the compressed data at places unrelated to the compressor's own
      // output, which must not affect the archive.
      Status added = b->add_precompressed_file("d\xc3\xa9j\xc3\xa0/file.bin", piecewise(compressed, 4000), data, options);
      ASSERT_TRUE(added) << added.error().message;
      ASSERT_TRUE(b->add_file("last.txt", "after"));
      ASSERT_TRUE(b->finish());

      EXPECT_EQ(data.uncompressed_size, content.size());
      EXPECT_EQ(data.crc32, testing::crc32_of(content));
      EXPECT_TRUE(read_disk_file(streamed) == read_disk_file(ahead));
    }
  }
}

TEST_F(ZipWriterTest, PrecompressedEntryRefusesDataThatDoesNotMatchItsSizes) {
  const std::string content = mixed_content(5000);
  std::string compressed;
  const ZipCompressedData data = compress_ahead(ZipMethod::Deflate, std::nullopt, content, compressed);
  ZipFileOptions deflate;
  deflate.method = ZipMethod::Deflate;
  ZipFileOptions stored;
  stored.method = ZipMethod::Stored;
  ZipFileOptions small_hint = deflate;
  small_hint.size_hint = 10;
  // Copies the real totals and raises just the uncompressed size to 5 GiB, past the 4 GiB limit
  // that applies when the hint of 10 bytes has ruled out ZIP64 sizes. No such amount of data is
  // needed, because the refusal rests on the declared numbers.
  ZipCompressedData huge = data;
  huge.uncompressed_size = std::uint64_t{5} << 30;
  struct Case {
    const char* label;
    std::string bytes;
    ZipCompressedData data;
    ZipFileOptions options;
    std::string error;
    // True where the mismatch shows up while the data is being copied, as with one byte missing or
    // one too many. False where the declared sizes and options are enough to refuse the entry up
    // front.
    bool writer_stops;
  };
  const Case cases[] = {
      {"short", compressed.substr(1), data, deflate,
       "compressed data of ZIP entry a.bin is not the " + std::to_string(compressed.size()) + " bytes declared", true},
      {"long", compressed + "x", data, deflate,
       "compressed data of ZIP entry a.bin is not the " + std::to_string(compressed.size()) + " bytes declared", true},
      {"stored sizes differ", compressed, data, stored,
       "stored ZIP entry a.bin has different compressed and uncompressed sizes", false},
      {"beyond the size hint", compressed, huge, small_hint,
       "ZIP entry a.bin reached 4 GiB though its size hint was smaller", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto writer = ZipWriter::create(dir_ / "bad.zip");
    ASSERT_TRUE(writer);
    Status added = writer->add_precompressed_file("a.bin", piecewise(c.bytes, 1000), c.data, c.options);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, c.error);
    // A refusal before the header leaves the archive sound; one after it does not.
    Status next = writer->add_file("b.txt", "b");
    // next converts to false on failure, so the negation says whether the writer has stopped and
    // can be compared directly with the flag.
    EXPECT_EQ(!next, c.writer_stops);
  }
}

}  // namespace
}  // namespace brisvane
