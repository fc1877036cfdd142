// The signature check of a held package, run on a thread of its own while the agent goes on:
// the BLAKE2b of every byte, then the Ed25519 check of what it signs.
#include "intake/pending_proof.h"

#include <system_error>
#include <utility>

#include "base/digest.h"
#include "platform/heartbeat.h"
#include "signature/file_hash.h"
#include "signature/signature_check.h"

namespace brisvane {
namespace {

std::atomic<int> deferred_proofs{0};

}  // namespace

PendingPackageProof::PendingPackageProof(std::shared_ptr<File> file, std::uint64_t offset, PackageSignature signature,
                                         std::function<void(std::string_view)> note)
    : file_(std::move(file)), offset_(offset), signature_(std::move(signature)), note_(std::move(note)) {
  const bool deferred = deferred_proofs.load() > 0;
  try {
    thread_ = std::thread([this, deferred] {
      if (deferred) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waited_ || stopping_.load(); });
      }
      check(/*beat=*/false);
    });
  } catch (const std::system_error&) {
    check(/*beat=*/true);
  }
}

PendingPackageProof::~PendingPackageProof() {
  {
    // Set under the lock, so that a deferred check waiting for its turn cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Told to stop, the check ends after the chunk it reads, or at once while it waits its turn.
  if (thread_.joinable()) thread_.join();
}

Status PendingPackageProof::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!waited_) {
    waited_ = true;
    changed_.notify_all();
  }
  wait_with_heartbeat(changed_, lock, [this] { return verdict_.has_value(); });
  const Status verdict = *verdict_;
  const bool first_success = verdict.has_value() && !noted_;
  noted_ = true;
  lock.unlock();
  // The check ends right after it has published its verdict.
  if (thread_.joinable()) thread_.join();
  if (first_success) note_(signed_by_note(signature_.key));
  return verdict;
}

void PendingPackageProof::check(bool beat) {
  Status verdict = [&]() -> Status {
    const auto buffer = std::make_unique_for_overwrite<char[]>(DIGEST_BUFFER_SIZE);
    FileHasher hasher;
    std::uint64_t at = offset_;
    for (;;) {
      if (stopping_.load(std::memory_order_relaxed)) return make_error("the signature check was stopped");
      ASSIGN_OR_RETURN(const std::size_t count, file_->read_at(at, std::span<char>(buffer.get(), DIGEST_BUFFER_SIZE)));
      if (count == 0) break;
      hasher.update(std::string_view(buffer.get(), count));
      at += count;
      if (beat) heartbeat();
    }
    return check_signature(signature_.signature, signature_.key, hasher.finish());
  }();
  // The file goes before the verdict is known, so that whoever waited for it may let the
  // package go (rename or delete it, on Windows) at once.
  file_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    verdict_ = std::move(verdict);
  }
  changed_.notify_all();
}

ScopedDeferredPackageProof::ScopedDeferredPackageProof() { deferred_proofs.fetch_add(1); }

ScopedDeferredPackageProof::~ScopedDeferredPackageProof() { deferred_proofs.fetch_sub(1); }

}  // namespace brisvane
