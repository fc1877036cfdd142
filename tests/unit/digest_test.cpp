// Tests of file SHA-256 and the digest text rules.
#include "base/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/system_error.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder under the system's temporary folder and removes it
// afterwards.
class FileSha256Test : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("brisvane-digest-test-" + std::to_string(current_pid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring its old files
    // into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Binary mode keeps Windows from translating line ends, which would change the digest. The
  // stream is a temporary that closes at the end of its statement, so the content is written out
  // before the path is returned.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(content.data(),
                                                static_cast<std::streamsize>(content.size()));
    return path;
  }

  fs::path dir_;
};

// Bytes i % 251 for i below `size`: no period divides the 1 MiB buffer, so a byte dropped or
// repeated at a buffer boundary changes the digest.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Index 250 gives 250 and index 251 starts again at 0. Since 1048576 is 4177 * 251 + 149, the
  // second buffer begins with 149 where the first began with 0.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST_F(FileSha256Test, KnownDigestsAcrossBufferBoundaries) {
  struct Case {
    std::string name;
    std::string content;
    std::string digest;
  };
  // The pattern sizes lie around the buffer size: one byte short of it, exactly full, one byte
  // into a second buffer, and three full buffers with 5 bytes left over.
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"million-a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"buffer-minus-one", pattern(1048575),
       "8b55c6a2d3444092a316985030e00c1e6f8608eaf912c896dee7c374d440ed11"},
      {"buffer", pattern(1048576),
       "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769"},
      {"buffer-plus-one", pattern(1048577),
       "5769f52bc3eef28afa39c6fc68cadb7d0bd69812ae3a3d71452f519ec3c7aa56"},
      {"three-buffers", pattern(3 * 1048576 + 5),
       "b01669d77761c4dfdfc8fb927821087bcf5c9ef1f917c4f1f8504e529f19edab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> digest = file_sha256(write(c.name, c.content));
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, c.digest);
  }
}

// SetUp has created the folder, so only the file itself is missing and Windows reports error 2,
// not the one for a missing path.
TEST_F(FileSha256Test, MissingFileGivesTheOpenError) {
  const Result<std::string> digest = file_sha256(dir_ / "missing.bin");
  ASSERT_FALSE(digest);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(digest.error().message, system_error_text(2));
}

// A failed read taken for the end of the file would give the digest of empty content, the one in
// the "empty" case above.
TEST_F(FileSha256Test, FolderIsAnErrorNotAnEmptyDigest) {
  // POSIX opens a folder and fails the read (EISDIR); Windows refuses the open (access denied).
  const Result<std::string> digest = file_sha256(dir_);
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().message == system_error_text(21) ||
              digest.error().message == system_error_text(5))
      << digest.error().message;
}

TEST(DigestTextTest, ToHexIsLowerCaseHighNibbleFirst) {
  // 0x00 and 0x0F show that leading zeros are kept, and 0x5C that the high nibble comes first.
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
}

TEST(DigestTextTest, DigestTextAndComparison) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct Case {
    std::string text;
    bool is_digest;
    bool same_as_lower;
  };
  // The entries with a leading space or g still have 64 characters, so they fail for the character
  // and not for the length. The one starting with ca is a proper digest that differs in its first
  // digit.
  const std::vector<Case> cases = {
      {lower, true, true},
      {upper, true, true},
      {"Ba7816bF" + lower.substr(8), true, true},
      {lower.substr(1), false, false},                 // 63 characters
      {lower + "0", false, false},                     // 65 characters
      {" " + lower.substr(1), false, false},
      {lower + "\n", false, false},
      {"ca" + lower.substr(2), true, false},
      {"g" + lower.substr(1), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_digest_text(c.text), c.is_digest);
    // Compared in both orders, as the result must not depend on which side has the capitals or the
    // wrong length.
    EXPECT_EQ(same_digest(c.text, lower), c.same_as_lower);
    EXPECT_EQ(same_digest(lower, c.text), c.same_as_lower);
  }
  // Only ASCII letters fold; the rule is about case, not about hex.
  EXPECT_TRUE(same_digest("xyz", "XYZ"));
  // These are the UTF-8 bytes of a small and a capital a with umlaut. Their second bytes differ
  // only in bit 0x20, as ASCII letter cases do, so folding by that bit alone would wrongly match
  // them.
  EXPECT_FALSE(same_digest("\xC3\xA4", "\xC3\x84"));
}

}  // namespace
}  // namespace brisvane
