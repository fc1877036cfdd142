// The bytes of a download written and hashed on threads of their own: the file and the hashes
// equal those of the same bytes taken in one piece, however they are split across the ring.
#include "download/hashing_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisvane {
namespace {

std::string bytes_of(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(HashingWriterTest, HashesEqualThoseOfTheBytesInOnePiece) {
  constexpr std::size_t BLOCK = HashingWriter::BLOCK_BYTES;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;  // the bytes are taken in pieces of this size (the last may be shorter)
  };
  const std::vector<Case> cases = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"less than a block", BLOCK - 1, 16384},
      {"exactly one block", BLOCK, BLOCK},
      {"one byte past a block", BLOCK + 1, 16384},
      {"pieces across block ends, the ring wrapping twice", 9 * BLOCK + 7, 100003},
      {"one piece of many blocks", 6 * BLOCK + 3, 6 * BLOCK + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = bytes_of(c.size);
    Sha256 sha;
    sha.update(bytes);
    FileHasher blake;
    blake.update(bytes);
    const auto expected_sha = sha.finish();
    const auto expected_blake = blake.finish();
    for (const bool with_signature : {false, true}) {
      SCOPED_TRACE(with_signature ? "with the signature's hash" : "SHA-256 alone");
      HashingWriter proof(with_signature);
      for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
        ASSERT_TRUE(proof.update(std::string_view(bytes).substr(at, c.piece)));
      }
      EXPECT_EQ(c.size, proof.size());
      EXPECT_EQ(expected_sha, proof.finish_sha256());
      EXPECT_EQ(expected_sha, proof.finish_sha256());  // asked again, the same
      if (with_signature) {
        EXPECT_EQ(expected_blake, proof.finish_blake2b());
      }
    }
  }
}

TEST(HashingWriterTest, WritesTheBytesTakenAfterWriteToAtTheirOffset) {
  constexpr std::size_t BLOCK = HashingWriter::BLOCK_BYTES;
  // The partial file's first bytes are read back and hashed only; the rest are written after them.
  const std::string bytes = bytes_of(7 * BLOCK + 99);
  const std::size_t kept = BLOCK + 5;
  testing::TempDir temp;
  const auto path = temp / "package.zip.part";
  ASSERT_TRUE(write_file(path, bytes.substr(0, kept)));
  auto file = File::open_write(path);
  ASSERT_TRUE(file);
  HashingWriter writer(true);
  ASSERT_TRUE(writer.update(std::string_view(bytes).substr(0, kept)));
  writer.write_to(*file, kept);
  for (std::size_t at = kept; at < bytes.size(); at += 16384) {
    ASSERT_TRUE(writer.update(std::string_view(bytes).substr(at, std::min<std::size_t>(16384, bytes.size() - at))));
  }
  ASSERT_TRUE(writer.finish_writing());
  ASSERT_TRUE(file->close());
  EXPECT_EQ(bytes, read_file(path).value());
  Sha256 sha;
  sha.update(bytes);
  EXPECT_EQ(sha.finish(), writer.finish_sha256());
}

TEST(HashingWriterTest, AWriteThatFailsFailsTheNextUpdateOrTheFinish) {
  testing::TempDir temp;
  const auto path = temp / "package.zip.part";
  ASSERT_TRUE(write_file(path, ""));
  auto file = File::open_read(path);  // cannot be written through
  ASSERT_TRUE(file);
  HashingWriter writer(false);
  writer.write_to(*file, 0);
  const std::string bytes = bytes_of(9 * HashingWriter::BLOCK_BYTES);
  bool failed = false;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += 16384) {
    failed = !writer.update(std::string_view(bytes).substr(at, 16384));
  }
  EXPECT_FALSE(writer.finish_writing());
}

TEST(HashingWriterTest, EndsItsThreadsWhenLeftUnfinished) {
  HashingWriter proof(true);
  ASSERT_TRUE(proof.update(bytes_of(5 * HashingWriter::BLOCK_BYTES + 11)));
  // The destructor joins the hashers; the test would hang or crash if they were left behind.
}

}  // namespace
}  // namespace brisvane
