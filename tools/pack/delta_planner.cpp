// Comparing a release's files with the base's and making the patches of those that changed.
#include "pack/delta_planner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/path_ops.h"
#include "delta/zstd_patch.h"
#include "pack/interrupt.h"
#include "platform/file_mapping.h"
#include "platform/path_text.h"
#include "platform/sha256.h"

namespace brisvane {
namespace {

// Above this many bytes of base and new file together, the codec needs hundreds of MiB for its
// window and match tables: such patches are made one at a time.
constexpr std::uint64_t LARGE_PATCH_BYTES = 64ull << 20;
constexpr std::size_t HASH_CHUNK = 1 << 20;
// Each patch keeps this much in memory and the rest in its own temporary file.
constexpr std::size_t PATCH_MEMORY = 64 << 10;

class Planner {
 public:
  Planner(const std::vector<PlanInput>& inputs, const PlanSettings& settings)
      : inputs_(inputs), settings_(settings), results_(inputs.size()) {}

  Result<std::vector<FilePlan>> run(const std::function<void(std::uint64_t)>& progress) {
    std::vector<std::thread> workers;
    const std::size_t count = std::clamp<std::size_t>(settings_.workers, 1, std::max<std::size_t>(inputs_.size(), 1));
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
    {
      std::unique_lock lock(mutex_);
      while (!done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished_ == inputs_.size(); })) {
        lock.unlock();
        progress(bytes_read_.exchange(0));
        if (interrupt_requested()) stopping_ = true;
        lock.lock();
        if (stopping_ && running_ == 0) break;
      }
    }
    stopping_ = true;
    for (std::thread& worker : workers) worker.join();
    progress(bytes_read_.exchange(0));
    std::vector<FilePlan> plans;
    plans.reserve(inputs_.size());
    // The first failure in inventory order, so the message does not depend on thread timing;
    // files stopped because another failed say only "interrupted".
    bool stopped = false;
    for (auto& result : results_) {
      if (!result || (!*result && (*result).error().message == "interrupted")) {
        stopped = true;
        continue;
      }
      if (!*result) return std::unexpected(result->error());
      plans.push_back(std::move(**result));
    }
    if (stopped) return make_error("interrupted");
    return plans;
  }

 private:
  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || next_ >= inputs_.size()) return;
        index = next_++;
        ++running_;
      }
      Result<FilePlan> plan = plan_file(index);
      {
        std::lock_guard lock(mutex_);
        if (!plan) stopping_ = true;
        results_[index] = std::move(plan);
        --running_;
        ++finished_;
      }
      done_.notify_all();
    }
  }

  // The SHA-256 of a mapped file, read in chunks so an interrupt is noticed.
  Result<std::string> digest(std::span<const char> bytes) {
    Sha256 sha;
    for (std::size_t at = 0; at < bytes.size(); at += HASH_CHUNK) {
      if (interrupt_requested() || stopping_) return make_error("interrupted");
      const std::size_t n = std::min(HASH_CHUNK, bytes.size() - at);
      sha.update(std::string_view(bytes.data() + at, n));
      bytes_read_ += n;
    }
    return to_hex(sha.finish());
  }

  Result<MappedFile> map(const SourceFile& file) {
    auto mapped = MappedFile::open_read(file.full);
    if (!mapped) return make_error("cannot read " + path_to_text(file.full) + ": " + mapped.error().message);
    if (mapped->bytes().size() != file.size) {
      return make_error(path_to_text(file.full) + " changed while it was being packed");
    }
    return mapped;
  }

  Result<FilePlan> plan_file(std::size_t index) {
    const PlanInput& input = inputs_[index];
    FilePlan plan;
    if (!input.may_use_base || input.base == nullptr) return plan;
    ASSIGN_OR_RETURN(MappedFile target, map(*input.file));
    ASSIGN_OR_RETURN(MappedFile base, map(input.base->file));
    ASSIGN_OR_RETURN(plan.sha256, digest(target.bytes()));
    if (input.base->sha256) {
      plan.base_sha256 = *input.base->sha256;
    } else {
      ASSIGN_OR_RETURN(plan.base_sha256, digest(base.bytes()));
    }
    if (same_digest(plan.sha256, plan.base_sha256)) {
      plan.kind = FilePlan::Kind::Unchanged;
      return plan;
    }
    if (input.file->size > MAX_PATCHED_FILE_SIZE || input.base->file.size > MAX_PATCHED_FILE_SIZE) return plan;
    if (interrupt_requested() || stopping_) return make_error("interrupted");
    std::unique_lock<std::mutex> large;
    if (input.file->size + input.base->file.size > LARGE_PATCH_BYTES) large = std::unique_lock(large_patch_);
    auto made = make_patch(base.bytes(), target.bytes(), settings_.patch_level);
    if (large.owns_lock()) large.unlock();
    if (!made) return make_error("cannot make the patch of " + input.file->path + ": " + made.error().message);
    plan.kind = FilePlan::Kind::Patchable;
    plan.patch_size = made->size();
    plan.patch = std::make_unique<CompressedSpill>(
        with_suffix(settings_.scratch, ".patch-" + std::to_string(index)), PATCH_MEMORY);
    RETURN_IF_ERROR(plan.patch->append(*made));
    RETURN_IF_ERROR(plan.patch->finish_writing());
    return plan;
  }

  const std::vector<PlanInput>& inputs_;
  const PlanSettings& settings_;
  std::vector<std::optional<Result<FilePlan>>> results_;
  std::mutex mutex_;
  std::mutex large_patch_;
  std::condition_variable done_;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  std::size_t finished_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> bytes_read_ = 0;
};

}  // namespace

int delta_patch_level(ZipMethod method, std::optional<int> level) {
  if (method != ZipMethod::Zstd) return 3;
  return std::clamp(level.value_or(3), 1, 19);
}

Result<std::vector<FilePlan>> plan_delta(const std::vector<PlanInput>& inputs, const PlanSettings& settings,
                                         const std::function<void(std::uint64_t)>& progress) {
  Planner planner(inputs, settings);
  return planner.run(progress);
}

}  // namespace brisvane
