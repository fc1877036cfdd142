// The hashes of a download made on threads of their own equal those of the same bytes hashed in
// one piece, however the bytes are split across the ring of blocks.
#include "download/parallel_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ParallelProofTest, HashesEqualThoseOfTheBytesInOnePiece) {
  constexpr std::size_t BLOCK = 262144;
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
      ParallelProof proof(with_signature);
      for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
        proof.update(std::string_view(bytes).substr(at, c.piece));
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

TEST(ParallelProofTest, EndsItsThreadsWhenLeftUnfinished) {
  ParallelProof proof(true);
  proof.update(bytes_of(5 * 262144 + 11));
  // The destructor joins the hashers; the test would hang or crash if they were left behind.
}

}  // namespace
}  // namespace brisvane
