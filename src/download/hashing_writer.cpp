// The threads of a download's bytes: one writes them, two hash them, each over a small ring of
// blocks that the receiving thread fills.
#include "download/hashing_writer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace brisvane {

HashingWriter::HashingWriter(bool with_signature) {
  if (with_signature) blake_ = std::make_unique<FileHasher>();
  for (auto& block : blocks_) block.resize(BLOCK_BYTES);
  active_ = {true, with_signature, true};
  try {
    for (int role = 0; role < ROLES; ++role) {
      if (active_[role]) threads_[role] = std::thread([this, role] { run(static_cast<Role>(role)); });
    }
    threaded_ = true;
  } catch (const std::system_error&) {
    // Without threads of their own, the thread that takes the bytes writes and hashes them.
    // Those already started have seen no block and end at once.
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    finished_ = false;
  }
}

HashingWriter::~HashingWriter() { finish(); }

void HashingWriter::write_to(File& file, std::uint64_t offset) {
  if (threaded_ && filled_ > 0) publish();  // the bytes read back stay hashed only
  file_ = &file;
  write_offset_ = offset;
  written_back_ = offset;
}

bool HashingWriter::next_block_free() const {
  for (int role = 0; role < ROLES; ++role) {
    if (active_[role] && published_ >= done_blocks_[role] + BLOCKS) return false;
  }
  return true;
}

Status HashingWriter::update(std::string_view bytes) {
  size_ += bytes.size();
  if (!threaded_) {
    sha_.update(bytes);
    if (blake_) blake_->update(bytes);
    if (write_offset_ && !write_error_) write_block(bytes, *write_offset_);
    if (write_offset_) *write_offset_ += bytes.size();
    if (write_error_) return std::unexpected(*write_error_);
    return {};
  }
  while (!bytes.empty()) {
    if (filled_ == 0) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return next_block_free(); });
      if (write_error_) return std::unexpected(*write_error_);
    }
    std::vector<char>& block = blocks_[published_ % BLOCKS];
    const std::size_t count = std::min(bytes.size(), BLOCK_BYTES - filled_);
    std::memcpy(block.data() + filled_, bytes.data(), count);
    filled_ += count;
    if (write_offset_) *write_offset_ += count;
    bytes.remove_prefix(count);
    if (filled_ == BLOCK_BYTES) publish();
  }
  return {};
}

void HashingWriter::publish() {
  {
    std::lock_guard lock(mutex_);
    const std::size_t index = published_ % BLOCKS;
    lengths_[index] = filled_;
    offsets_[index] = write_offset_ ? std::optional<std::uint64_t>(*write_offset_ - filled_) : std::nullopt;
    ++published_;
  }
  filled_ = 0;
  changed_.notify_all();
}

void HashingWriter::write_block(std::string_view block, std::uint64_t offset) {
  auto written = file_->write_at(offset, block);
  if (written) {
    const std::uint64_t end = offset + block.size();
    // The final flush then waits for the last few MiB only, not for the whole file. Only a
    // hint: that flush still proves the bytes are on the disk.
    if (end - written_back_ >= WRITEBACK_BYTES) {
      (void)file_->start_writeback(written_back_, end - written_back_);
      written_back_ = end;
    }
    return;
  }
  if (!threaded_) {
    write_error_ = written.error();
    return;
  }
  std::lock_guard lock(mutex_);
  if (!write_error_) write_error_ = written.error();
}

void HashingWriter::run(Role role) {
  bool failed = false;
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_blocks_[role] < published_ || finished_; });
      if (done_blocks_[role] == published_) return;
      index = done_blocks_[role] % BLOCKS;
      failed = write_error_.has_value();
    }
    const std::string_view block(blocks_[index].data(), lengths_[index]);
    if (role == SHA256) {
      sha_.update(block);
    } else if (role == BLAKE2B) {
      blake_->update(block);
    } else if (offsets_[index] && !failed) {
      write_block(block, *offsets_[index]);
    }
    {
      std::lock_guard lock(mutex_);
      ++done_blocks_[role];
    }
    changed_.notify_all();
  }
}

void HashingWriter::finish() {
  if (joined_) return;
  joined_ = true;
  if (!threaded_) return;
  if (filled_ > 0) publish();  // its place was free when its first byte came
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

Status HashingWriter::finish_writing() {
  finish();
  if (write_error_) return std::unexpected(*write_error_);
  return {};
}

std::array<std::uint8_t, 32> HashingWriter::finish_sha256() {
  finish();
  if (!sha256_done_) {
    sha256_ = sha_.finish();
    sha256_done_ = true;
  }
  return sha256_;
}

FileHash HashingWriter::finish_blake2b() {
  finish();
  if (!blake2b_) blake2b_ = blake_->finish();
  return *blake2b_;
}

}  // namespace brisvane
