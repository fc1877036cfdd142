// Reading and hashing files on a worker thread, ahead of the thread that compresses them.
#include "pack/file_feed.h"

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "records/digest.h"

namespace brisvane {

FileFeed::FileFeed(std::vector<std::filesystem::path> files, std::size_t chunk_size, std::size_t max_chunks)
    : files_(std::move(files)), chunk_size_(chunk_size), max_chunks_(max_chunks) {
  worker_ = std::thread([this] { run(); });
}

FileFeed::~FileFeed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  recycled_.notify_all();
  worker_.join();
}

FeedItem FileFeed::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  FeedItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void FileFeed::recycle(std::vector<char> buffer) {
  {
    std::lock_guard lock(mutex_);
    free_buffers_.push_back(std::move(buffer));
  }
  recycled_.notify_one();
}

bool FileFeed::take_buffer(std::vector<char>& buffer) {
  std::unique_lock lock(mutex_);
  if (free_buffers_.empty() && buffers_made_ < max_chunks_) {
    ++buffers_made_;
    lock.unlock();
    buffer.resize(chunk_size_);
    return true;
  }
  recycled_.wait(lock, [this] { return stopping_ || !free_buffers_.empty(); });
  if (stopping_) return false;
  buffer = std::move(free_buffers_.back());
  free_buffers_.pop_back();
  return true;
}

void FileFeed::push(FeedItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

void FileFeed::run() {
  auto fail = [this](const std::filesystem::path& path, const Error& error) {
    FeedItem item;
    item.kind = FeedItem::Kind::Failed;
    item.error = Error{"cannot read " + path_to_text(path) + ": " + error.message};
    push(std::move(item));
  };
  for (const std::filesystem::path& path : files_) {
    auto file = File::open_read(path);
    if (!file) return fail(path, file.error());
    Sha256 digest;
    std::uint64_t size = 0;
    for (;;) {
      FeedItem item;
      if (!take_buffer(item.buffer)) return;
      auto count = file->read(std::span<char>(item.buffer));
      if (!count) return fail(path, count.error());
      if (*count == 0) {
        recycle(std::move(item.buffer));
        break;
      }
      digest.update(std::string_view(item.buffer.data(), *count));
      size += *count;
      item.length = *count;
      push(std::move(item));
    }
    FeedItem end;
    end.kind = FeedItem::Kind::End;
    end.size = size;
    end.sha256 = to_hex(digest.finish());
    push(std::move(end));
  }
}

}  // namespace brisvane
