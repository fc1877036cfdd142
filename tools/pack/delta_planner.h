// Comparing a release's files with the base's and making the patches of those that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "pack/base_release.h"
#include "pack/parallel_compression.h"
#include "pack/source_tree.h"
#include "zip/zip_writer.h"

namespace brisvane {

// The Zstandard level of every patch of a package compressed with `method` at `level` (empty
// for the codec's default): the package's own level for Zstandard, kept within 1 to 19, and
// Zstandard's default 3 for the other methods. A fast level finds the old file's content as
// well as a slow one does; the slow levels shrink the rest by a few percent at many times the
// cost, and that rest is what a file rewritten from scratch is made of.
int delta_patch_level(ZipMethod method, std::optional<int> level);

// What the base offers for one file of the new release.
struct FilePlan {
  enum class Kind { Whole, Unchanged, Patchable };
  Kind kind = Kind::Whole;
  std::string sha256;       // the new file's, for Unchanged and Patchable
  std::string base_sha256;  // the base file's, for Unchanged and Patchable
  std::unique_ptr<CompressedSpill> patch;  // Patchable: the patch, read from its first byte
  std::uint64_t patch_size = 0;
};

// One new file and whether it may be taken from the base at all (not the update agent, not
// under a preserved path).
struct PlanInput {
  const SourceFile* file = nullptr;
  const BaseFile* base = nullptr;  // the base file at the same path key, or none
  bool may_use_base = false;
};

struct PlanSettings {
  std::size_t workers = 1;
  int patch_level = 3;  // see delta_patch_level
  // Patches are named after it ("{scratch}.patch-{index}") and so sit in its folder.
  std::filesystem::path scratch;
};

// Plans every file on `settings.workers` threads: a file with a usable base of the same
// SHA-256 is Unchanged; one whose base differs and both are at most MAX_PATCHED_FILE_SIZE is
// Patchable, with its patch made (level `settings.patch_level`) from file-backed views of both;
// the rest are Whole. Large patches are made one at a time, since the codec's memory grows
// with the files. `progress` gets the bytes read now and then, on the calling thread. Fails
// with the first failing file's "cannot read {path}: {error}", "{path} changed while it was
// being packed", "cannot make the patch of {path}: {error}", "cannot write {scratch file}:
// {error}" or "interrupted".
Result<std::vector<FilePlan>> plan_delta(const std::vector<PlanInput>& inputs, const PlanSettings& settings,
                                         const std::function<void(std::uint64_t)>& progress);

}  // namespace brisvane
