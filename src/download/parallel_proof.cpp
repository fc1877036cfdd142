// The two hashers of a download, each a thread over a small ring of blocks that the receiving
// thread fills.
#include "download/parallel_proof.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace brisvane {

ParallelProof::ParallelProof(bool with_signature) {
  if (with_signature) blake_ = std::make_unique<FileHasher>();
  for (auto& block : blocks_) block.resize(BLOCK_BYTES);
  active_ = {true, with_signature};
  try {
    threads_[SHA256] = std::thread([this] { run(SHA256); });
    if (blake_) threads_[BLAKE2B] = std::thread([this] { run(BLAKE2B); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // Without threads of their own, the thread that takes the bytes hashes them. A hasher
    // already started has seen no block and ends at once.
    if (threads_[SHA256].joinable()) {
      {
        std::lock_guard lock(mutex_);
        finished_ = true;
      }
      changed_.notify_all();
      threads_[SHA256].join();
      finished_ = false;
    }
  }
}

ParallelProof::~ParallelProof() { finish(); }

bool ParallelProof::next_block_free() const {
  for (int role = 0; role < 2; ++role) {
    if (active_[role] && published_ >= hashed_[role] + BLOCKS) return false;
  }
  return true;
}

void ParallelProof::update(std::string_view bytes) {
  size_ += bytes.size();
  if (!threaded_) {
    sha_.update(bytes);
    if (blake_) blake_->update(bytes);
    return;
  }
  while (!bytes.empty()) {
    if (filled_ == 0) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return next_block_free(); });
    }
    std::vector<char>& block = blocks_[published_ % BLOCKS];
    const std::size_t count = std::min(bytes.size(), BLOCK_BYTES - filled_);
    std::memcpy(block.data() + filled_, bytes.data(), count);
    filled_ += count;
    bytes.remove_prefix(count);
    if (filled_ == BLOCK_BYTES) publish();
  }
}

void ParallelProof::publish() {
  {
    std::lock_guard lock(mutex_);
    lengths_[published_ % BLOCKS] = filled_;
    ++published_;
  }
  filled_ = 0;
  changed_.notify_all();
}

void ParallelProof::run(Role role) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return hashed_[role] < published_ || finished_; });
      if (hashed_[role] == published_) return;
      index = hashed_[role] % BLOCKS;
    }
    const std::string_view block(blocks_[index].data(), lengths_[index]);
    if (role == SHA256) {
      sha_.update(block);
    } else {
      blake_->update(block);
    }
    {
      std::lock_guard lock(mutex_);
      ++hashed_[role];
    }
    changed_.notify_all();
  }
}

void ParallelProof::finish() {
  if (done_) return;
  done_ = true;
  if (threaded_) {
    if (filled_ > 0) publish();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
}

std::array<std::uint8_t, 32> ParallelProof::finish_sha256() {
  finish();
  if (!sha256_done_) {
    sha256_ = sha_.finish();
    sha256_done_ = true;
  }
  return sha256_;
}

FileHash ParallelProof::finish_blake2b() {
  finish();
  if (!blake2b_) blake2b_ = blake_->finish();
  return *blake2b_;
}

}  // namespace brisvane
