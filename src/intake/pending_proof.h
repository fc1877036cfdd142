// The signature check of a held package, run on a thread of its own while the agent goes on:
// the BLAKE2b of every byte, then the Ed25519 check of what it signs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "intake/package_check.h"
#include "platform/file_system.h"

namespace brisvane {

class PendingPackageProof {
 public:
  // Starts hashing `file` from `offset` to its end with positioned reads, which move no file
  // position, so the file may be read meanwhile by others who read it the same way. Where the
  // system refuses a thread, the check runs here and now. `note` receives the note of a
  // signature that matched, on the thread that waits for it.
  PendingPackageProof(std::shared_ptr<File> file, std::uint64_t offset, PackageSignature signature,
                      std::function<void(std::string_view)> note);
  // Stops the check at its next chunk and joins its thread: nothing outlives the object.
  ~PendingPackageProof();
  PendingPackageProof(const PendingPackageProof&) = delete;
  PendingPackageProof& operator=(const PendingPackageProof&) = delete;

  // Waits for the verdict in short slices, calling heartbeat() between them, and returns it:
  // success, "signature does not match" (kind Untrusted) or the read error. Once it is known
  // the thread has ended and no longer holds the file. Every later call returns the same
  // verdict at once. For one thread at a time.
  Status wait();

 private:
  // Hashes to the end and publishes the verdict; `beat` on the caller's own thread.
  void check(bool beat);

  std::shared_ptr<File> file_;  // dropped by the check once it has read the last byte
  const std::uint64_t offset_;
  const PackageSignature signature_;
  const std::function<void(std::string_view)> note_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> verdict_;
  bool waited_ = false;  // someone waits, or has waited, for the verdict
  bool noted_ = false;
  std::thread thread_;
};

// While alive, a pending proof started meanwhile does not read a byte until its verdict is
// waited for (or it is stopped): the slowest a check beside the agent can be, so that a test
// sees the verdict arrive after everything the agent does before it waits. For tests only.
class ScopedDeferredPackageProof {
 public:
  ScopedDeferredPackageProof();
  ~ScopedDeferredPackageProof();
  ScopedDeferredPackageProof(const ScopedDeferredPackageProof&) = delete;
  ScopedDeferredPackageProof& operator=(const ScopedDeferredPackageProof&) = delete;
};

}  // namespace brisvane
