// Tests of brisvane-pack's parallel compression: same archive bytes as one thread, files in
// order, bounded spills cleaned up, and errors reported for the file they belong to.
#include "pack/parallel_compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/digest.h"
#include "pack/interrupt.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Checks the parallel compressor against a plain ZipWriter that adds the same files one by one.
// The fixture writes six input files; a test takes their results with next(), in input order, and
// may hand the bytes on to a ZipWriter. Spilled data goes to temporary files in the archive's
// folder, so listing that folder after the compressor is gone shows whether it cleaned up. The
// last test tries the spill buffer alone.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  if (auto entries = list_directory(folder)) {
    for (const DirEntry& entry : *entries) names.push_back(path_to_text(entry.name));
  }
  // Sorted because a directory listing has no promised order.
  std::sort(names.begin(), names.end());
  return names;
}

// Text that compresses, with noise so that Zstandard and Deflate output is not tiny.
std::string sample_content(std::size_t size, std::uint32_t seed) {
  // The generator wraps at 32 bits, so a seed gives the same bytes on every system.
  std::string content;
  std::uint32_t x = seed;
  while (content.size() < size) {
    x = x * 1664525 + 1013904223;
    // The low two bits grow by 3 on each step, modulo 4, so exactly one step in four adds a raw
    // byte. That byte comes from the top bits, which are far less regular.
    if (x % 4 == 0) {
      content.push_back(static_cast<char>(x >> 24));
    } else {
      content += "line " + std::to_string(x % 1000) + "\n";
    }
  }
  // The last line may run past the size; the cut makes it exact.
  content.resize(size);
  return content;
}

const auto NO_PROGRESS = [](std::uint64_t) {};

class ParallelCompressionTest : public ::testing::Test {
 protected:
  ParallelCompressionTest() {
    // Sizes around the reading chunk and the spill limits used below, and an empty file.
    const std::size_t sizes[] = {0, 1, 5000, ZipEntryCompressor::ZIP_CONTENT_CHUNK_SIZE, 600 * 1024 + 17, 40000};
    // Each file has its own seed, so results handed out in the wrong order would differ in content
    // and not only in size.
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      std::string name = "f";
      name += std::to_string(i);
      name += ".dat";
      const fs::path path = dir_ / "in" / name;
      write_text(path, sample_content(sizes[i], static_cast<std::uint32_t>(i + 1)));
      inputs_.push_back(CompressionInput{path, sizes[i], "app/" + name});
    }
    // EXPECT, because a constructor cannot use ASSERT, which returns from the function.
    EXPECT_TRUE(create_folders(out()));
  }

  fs::path out() const { return dir_ / "out"; }

  // The spill value is the number of compressed bytes of one file that stay in memory; anything
  // larger goes to disk.
  CompressionSettings settings(ZipMethod method, std::size_t workers, std::size_t window, std::size_t spill) const {
    CompressionSettings s;
    s.method = method;
    s.workers = workers;
    s.window = window;
    s.spill_memory = spill;
    s.archive = out() / "pkg.zip";
    return s;
  }

  testing::TempDir dir_;
  std::vector<CompressionInput> inputs_;
};

TEST_F(ParallelCompressionTest, ArchiveMatchesOneThreadAddingEachFile) {
  struct Case {
    const char* label;
    std::size_t workers;
    std::size_t window;
    std::size_t spill;
  };
  const Case cases[] = {
      {"one worker, all in memory", 1, 1, 64 << 20},
      {"three workers, narrow window, spills to disk", 3, 2, 1000},
      {"two workers, wide window, nothing in memory", 2, 8, 0},
  };
  for (const ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd}) {
    ZipFileOptions options;
    options.method = method;
    options.unix_mode = 0644;

    const fs::path reference = dir_ / "reference.zip";
    {
      // The writer's own block closes the reference archive before it is read.
      auto writer = ZipWriter::create(reference);
      ASSERT_TRUE(writer);
      for (const CompressionInput& input : inputs_) {
        ASSERT_TRUE(writer->add_file_from(input.entry_name, input.path, options));
      }
      ASSERT_TRUE(writer->finish());
    }

    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(method)) + ": " + c.label);
      const fs::path archive = out() / "pkg.zip";
      {
        ParallelCompressor compressor(inputs_, settings(method, c.workers, c.window, c.spill));
        auto writer = ZipWriter::create(archive);
        ASSERT_TRUE(writer);
        std::uint64_t progressed = 0;
        // Results come in the order of the inputs, whichever worker finishes first, so each can be
        // written at once.
        for (const CompressionInput& input : inputs_) {
          auto compressed = compressor.next([&](std::uint64_t bytes) { progressed += bytes; });
          ASSERT_TRUE(compressed) << compressed.error().message;
          EXPECT_EQ(compressed->sha256, file_sha256(input.path).value_or("?"));
          // With a limit of 1000, the stored 5000-byte file overflows and the 1-byte file does
          // not. With a limit of 0, the stored empty file still stays in memory, as 0 is not above
          // 0.
          EXPECT_EQ(compressed->bytes->overflowed(), compressed->data.compressed_size > c.spill);
          // Reads from the result taken above, which must live until the entry has been added.
          ZipByteSource source = [&](std::span<char> buffer) { return compressed->bytes->read(buffer); };
          ZipFileOptions sized = options;
          sized.size_hint = input.size;  // as add_file_from does
          Status added = writer->add_precompressed_file(input.entry_name, source, compressed->data, sized);
          ASSERT_TRUE(added) << added.error().message;
        }
        ASSERT_TRUE(writer->finish());
        // Progress counts bytes read from the inputs, not compressed bytes, so its sum is the same
        // for every method.
        std::uint64_t total = 0;
        for (const CompressionInput& input : inputs_) total += input.size;
        EXPECT_EQ(progressed, total);
      }
      // Compared inside EXPECT_TRUE so that a difference does not print two whole archives.
      EXPECT_TRUE(read_text(archive) == read_text(reference));
      EXPECT_EQ(folder_names(out()), std::vector<std::string>{"pkg.zip"});
      ASSERT_TRUE(delete_file(archive));
    }
  }
}

TEST_F(ParallelCompressionTest, StoppingEarlyRemovesEveryTemporaryFile) {
  // The workers fill the whole window with spilled files that nobody takes.
  {
    ParallelCompressor compressor(inputs_, settings(ZipMethod::Stored, 2, 4, 0));
    auto first = compressor.next(NO_PROGRESS);
    ASSERT_TRUE(first) << first.error().message;
  }
  // No ZipWriter ran in this test, so not even pkg.zip may be there.
  EXPECT_EQ(folder_names(out()), std::vector<std::string>{});
}

TEST_F(ParallelCompressionTest, ErrorsBelongToTheirFileAndComeInOrder) {
  const fs::path missing = dir_ / "in" / "missing.dat";
  // Asks the system for its own error text, since the wording differs between platforms.
  auto probe = File::open_read(missing);
  ASSERT_FALSE(probe);
  struct Case {
    const char* label;
    std::size_t bad_index;
    CompressionInput bad;
    std::string error;
  };
  // The recorded size is what the scan saw: f4.dat holds 40000 bytes and is listed with 39999, so
  // it grew; f2.dat holds 5000 and is listed with 5001, so it shrank.
  const Case cases[] = {
      {"unreadable", 3, {missing, 10, "app/missing.dat"}, "cannot read " + path_to_text(missing) + ": " + probe.error().message},
      {"grew since the scan", 2, {inputs_[4].path, inputs_[4].size - 1, "app/f4.dat"},
       path_to_text(inputs_[4].path) + " changed while it was being packed"},
      {"shrank since the scan", 0, {inputs_[2].path, inputs_[2].size + 1, "app/f2.dat"},
       path_to_text(inputs_[2].path) + " changed while it was being packed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<CompressionInput> inputs = inputs_;
    inputs[c.bad_index] = c.bad;
    {
      // The window of 6 covers all the inputs, so a worker can meet the bad file before the
      // earlier ones are taken.
      ParallelCompressor compressor(inputs, settings(ZipMethod::Deflate, 3, 6, 0));
      // The files before the bad one arrive whole, however far the workers ran ahead.
      for (std::size_t i = 0; i < c.bad_index; ++i) {
        auto compressed = compressor.next(NO_PROGRESS);
        ASSERT_TRUE(compressed) << compressed.error().message;
        EXPECT_EQ(compressed->data.uncompressed_size, inputs[i].size);
      }
      auto failed = compressor.next(NO_PROGRESS);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message, c.error);
    }
    EXPECT_EQ(folder_names(out()), std::vector<std::string>{});
  }
}

TEST_F(ParallelCompressionTest, InterruptStopsTheWork) {
  // Raised before the compressor exists, so even the first result must be the error.
  set_interrupt_requested(true);
  {
    ParallelCompressor compressor(inputs_, settings(ZipMethod::Zstd, 2, 4, 0));
    auto first = compressor.next(NO_PROGRESS);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "interrupted");
  }
  // The flag is shared by the whole process and would stop later tests too.
  set_interrupt_requested(false);
  EXPECT_EQ(folder_names(out()), std::vector<std::string>{});
}

TEST(CompressedSpillTest, OverflowFileThatCannotBeCreatedIsReported) {
  testing::TempDir dir;
  const fs::path blocked = dir / "no-such-folder" / "spill";
  auto probe = File::create(blocked);
  ASSERT_FALSE(probe);
  // With a limit of 4, the 3 bytes of "abc" fit in memory. "defg" would make 7, and only then is
  // the file needed, so the second append reports the failure.
  CompressedSpill spill(blocked, 4);
  EXPECT_TRUE(spill.append("abc"));
  Status appended = spill.append("defg");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "cannot write " + path_to_text(blocked) + ": " + probe.error().message);
}

}  // namespace
}  // namespace brisvane
