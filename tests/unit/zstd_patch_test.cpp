// Binary patches: made against an old file, applied through file-backed views, and refused
// when the patch, the reference or the expected size is wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "delta/zstd_patch.h"
#include "platform/file_mapping.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::write_text;

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on each run. The cast keeps the low 8 bits of each 32-bit draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The old file with small edits scattered through it and a block inserted in the middle.
std::string edited(const std::string& base) {
  std::string target = base;
  // XOR with a nonzero constant changes the byte whatever its value. A 300,000-byte base is edited
  // at 1000, 98,000, 195,000 and 292,000.
  for (std::size_t at = 1000; at < target.size(); at += 97'000) target[at] = static_cast<char>(target[at] ^ 0x5A);
  // Everything after the middle moves by 3000 bytes, so a patch stays small only if it finds old
  // content at shifted offsets. Seed 7 differs from the seeds of the bases, which keeps the block
  // from repeating them.
  target.insert(target.size() / 2, random_bytes(3000, 7));
  return target;
}

TEST(ZstdPatchTest, APatchRebuildsTheNewFileThroughFileBackedViews) {
  testing::TempDir dir;
  const std::string base = random_bytes(4 << 20, 1);
  // For 4 MiB this makes 44 one-byte edits plus the 3000 inserted bytes, which leaves about 17,000
  // bytes of the size limit below for describing the copied stretches.
  const std::string target = edited(base);
  auto patch = make_patch(base, target, 3);
  ASSERT_TRUE(patch) << patch.error().message;
  // Random bytes do not compress: only the edits and the inserted block are in the patch.
  EXPECT_LT(patch->size(), 20'000u);

  write_text(dir / "old.bin", base);
  auto old_view = MappedFile::open_read(dir / "old.bin");
  ASSERT_TRUE(old_view) << old_view.error().message;
  // The view is created at the final size because the patch is applied into a fixed span.
  auto new_view = MappedFile::create(dir / "new.bin", target.size());
  ASSERT_TRUE(new_view) << new_view.error().message;
  ASSERT_TRUE(apply_patch(*patch, old_view->bytes(), new_view->writable()));
  ASSERT_TRUE(new_view->close());
  ASSERT_TRUE(old_view->close());
  EXPECT_EQ(read_text(dir / "new.bin"), target);
}

TEST(ZstdPatchTest, WrongPatchesReferencesAndSizesAreRefused) {
  const std::string base = random_bytes(300'000, 2);
  const std::string target = edited(base);
  auto patch = make_patch(base, target, 3);
  ASSERT_TRUE(patch);
  std::string damaged = *patch;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  std::string other_base = base;
  // Byte 5 lies before the first edit, so the target holds it unchanged. The length stays the same
  // too, so only the content can give the wrong reference away.
  other_base[5] = static_cast<char>(other_base[5] ^ 1);

  struct Case {
    const char* name;
    std::string patch;
    std::string base;
    std::size_t out_size;
    std::string error_start;
  };
  // Each case departs from a valid call in one argument only, so a refusal points to that
  // argument.
  const Case cases[] = {
      {"a changed byte of the patch", damaged, base, target.size(), "the patch is damaged: "},
      {"another installed file", *patch, other_base, target.size(), "the patch is damaged: "},
      {"not a patch", "not a zstandard frame", base, target.size(), "the patch is damaged: not a Zstandard frame"},
      {"two frames", *patch + *patch, base, target.size(), "the patch is damaged: not exactly one frame"},
      {"another size", *patch, base, target.size() - 1,
       "the patch does not produce " + std::to_string(target.size() - 1) + " bytes"},
  };
  for (const Case& c : cases) {
    std::string out(c.out_size, '\0');
    Status applied = apply_patch(c.patch, c.base, out);
    // This has to stop the test on success, since the next line reads the error.
    ASSERT_FALSE(applied) << c.name;
    EXPECT_TRUE(applied.error().message.starts_with(c.error_start)) << c.name << ": " << applied.error().message;
  }
}

TEST(ZstdPatchTest, EmptyFilesOnEitherSide) {
  testing::TempDir dir;
  write_text(dir / "empty", "");
  // Operating systems refuse to map zero bytes, so an empty file needs to open as an empty view
  // instead of failing.
  auto empty = MappedFile::open_read(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->bytes().empty());
  // The first pair names its type because the loop cannot deduce one from a bare braced list.
  for (const auto& [base, target] : {std::pair<std::string, std::string>{"", "new content"}, {"old content", ""}}) {
    auto patch = make_patch(base, target, 3);
    ASSERT_TRUE(patch);
    std::string out(target.size(), '\0');
    ASSERT_TRUE(apply_patch(*patch, base, out));
    EXPECT_EQ(out, target);
  }
}

}  // namespace
}  // namespace brisvane
