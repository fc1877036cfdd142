// Compressing a package's files on several threads, handed back in order for the ZIP writer.
#include "pack/parallel_compression.h"

#include <algorithm>
#include <chrono>

#include "base/digest.h"
#include "base/path_ops.h"
#include "pack/interrupt.h"
#include "platform/path_text.h"
#include "platform/sha256.h"

namespace brisvane {

// Worker threads claim files in order, then read, hash and compress each one into a spill and park
// the result in a ring of slots. next() empties those slots in the same order, whichever file
// finishes first. The claim and delivery counters and the slots are shared under one mutex, and
// their distance is what limits how many results can pile up. A spill goes through fixed steps:
// append, then finish_writing, then read until it returns 0.
CompressedSpill::CompressedSpill(std::filesystem::path overflow_path, std::size_t memory_limit)
    : overflow_path_(std::move(overflow_path)), memory_limit_(memory_limit) {}

CompressedSpill::~CompressedSpill() {
  if (!overflowed_) return;
  file_.reset();  // Windows cannot delete a file that is still open
  (void)remove_path(overflow_path_);
}

Status CompressedSpill::append(std::string_view bytes) {
  const std::size_t room = memory_limit_ - std::min(memory_limit_, memory_.size());
  // A chunk is never split. With a limit of 10 and 6 bytes held, room is 4, so a 5-byte chunk goes
  // whole to the file. Every later chunk follows it there, even one that would fit in memory,
  // because read() returns all of memory before the file.
  if (!overflowed_ && bytes.size() <= room) {
    memory_ += bytes;
    return {};
  }
  if (!overflowed_) {
    overflowed_ = true;  // from here on the destructor removes the file, even a partial one
    auto created = File::create(overflow_path_);
    if (!created) return make_error("cannot write " + path_to_text(overflow_path_) + ": " + created.error().message);
    file_ = std::move(*created);
  }
  if (Status written = file_->write_all(bytes); !written) {
    return make_error("cannot write " + path_to_text(overflow_path_) + ": " + written.error().message);
  }
  return {};
}

Status CompressedSpill::finish_writing() {
  if (!overflowed_) return {};
  // Closing before the reopen lets a failure to close count as a write error, and the new handle
  // starts reading at the first byte.
  if (Status closed = file_->close(); !closed) {
    return make_error("cannot write " + path_to_text(overflow_path_) + ": " + closed.error().message);
  }
  file_.reset();
  auto opened = File::open_read(overflow_path_);
  if (!opened) return make_error("cannot read " + path_to_text(overflow_path_) + ": " + opened.error().message);
  file_ = std::move(*opened);
  return {};
}

Result<std::size_t> CompressedSpill::read(std::span<char> buffer) {
  if (memory_read_ < memory_.size()) {
    // A read stops at the end of memory even if the buffer has space left: with 10 bytes remaining
    // and a 64-byte buffer it returns 10, and the next call turns to the file. A short count is
    // therefore not the end; only 0 is.
    const std::size_t n = std::min(buffer.size(), memory_.size() - memory_read_);
    std::copy_n(memory_.data() + memory_read_, n, buffer.data());
    memory_read_ += n;
    return n;
  }
  if (!file_) return std::size_t{0};
  auto count = file_->read(buffer);
  if (!count) return make_error("cannot read " + path_to_text(overflow_path_) + ": " + count.error().message);
  return *count;
}

std::size_t default_compression_workers() {
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; 16
  // threads become 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

ParallelCompressor::ParallelCompressor(std::vector<CompressionInput> files, CompressionSettings settings)
    : files_(std::move(files)), settings_(std::move(settings)) {
  // A window of 0 would make the slot index a division by zero and give the clamp below an upper
  // bound under its lower one.
  settings_.window = std::max<std::size_t>(settings_.window, 1);
  settings_.workers = std::clamp<std::size_t>(settings_.workers, 1, settings_.window);
  // The slots must have their final size before the first thread starts, since workers index into
  // them at once.
  slots_.resize(settings_.window);
  for (std::size_t i = 0; i < std::min(settings_.workers, files_.size()); ++i) {
    workers_.emplace_back([this] { run(); });
  }
}

ParallelCompressor::~ParallelCompressor() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a worker which has just found nothing to do cannot miss the
    // wake-up before it sleeps. The flag is also atomic because compress() reads it without the
    // lock.
    stopping_ = true;
  }
  room_.notify_all();
  // Workers use the other members until they return, so they are joined before any member is
  // destroyed. Results nobody collected then go with the slots, and their spills remove their
  // files.
  for (std::thread& worker : workers_) worker.join();
}

void ParallelCompressor::run() {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] {
        // With a window of 2 and nothing delivered, files 0 and 1 can be claimed and file 2 waits
        // until file 0 is handed out. This also guarantees that the slot of a claimed file is
        // empty: file 2 shares slot 0 with file 0.
        return stopping_ || next_claim_ >= files_.size() || next_claim_ < next_deliver_ + settings_.window;
      });
      if (stopping_ || next_claim_ >= files_.size()) return;
      index = next_claim_++;
    }
    // Runs without the lock, so that files are compressed side by side. A failure is stored like a
    // result and reaches the caller when its file's turn comes.
    Result<CompressedFile> result = compress(index);
    {
      std::lock_guard lock(mutex_);
      slots_[index % settings_.window] = std::move(result);
    }
    ready_.notify_all();
  }
}

Result<CompressedFile> ParallelCompressor::compress(std::size_t index) {
  const CompressionInput& input = files_[index];
  auto read_failed = [&](const Error& error) {
    return make_error("cannot read " + path_to_text(input.path) + ": " + error.message);
  };
  auto codec_failed = [&](const Error& error) {
    return make_error("cannot write " + path_to_text(settings_.archive) + ": " + error.message);
  };
  if (interrupt_requested()) return make_error("interrupted");
  auto file = File::open_read(input.path);
  if (!file) return read_failed(file.error());
  auto compressor = ZipEntryCompressor::create(settings_.method, settings_.level, input.entry_name);
  if (!compressor) return codec_failed(compressor.error());

  CompressedFile out;
  std::string suffix(1, '.');
  // The index keeps the temporary files of workers running at the same time apart.
  suffix += std::to_string(index);
  out.bytes = std::make_unique<CompressedSpill>(with_suffix(settings_.archive, suffix), settings_.spill_memory);
  // Spill errors already name their file; codec errors are the archive's.
  std::optional<Error> spill_error;
  const ZipEntryCompressor::Sink sink = [&](std::string_view bytes) -> Status {
    Status appended = out.bytes->append(bytes);
    if (!appended) spill_error = appended.error();
    return appended;
  };
  auto compress_failed = [&](const Error& error) -> Error {
    return spill_error ? *spill_error : codec_failed(error).error();
  };

  Sha256 digest;
  std::vector<char> buffer(ZipEntryCompressor::ZIP_CONTENT_CHUNK_SIZE);
  std::uint64_t size = 0;
  for (;;) {
    if (interrupt_requested() || stopping_) return make_error("interrupted");
    // Whole chunks, as ZipWriter::add_file reads, keep the compressed bytes the same.
    std::size_t filled = 0;
    // A read may return less than asked, so the chunk is filled until it is whole or the file
    // ends. A file of exactly two chunks takes a third round that reads nothing and leaves the
    // loop.
    while (filled < buffer.size()) {
      auto count = file->read(std::span<char>(buffer).subspan(filled));
      if (!count) return read_failed(count.error());
      if (*count == 0) break;
      filled += *count;
    }
    if (filled == 0) break;
    const std::string_view chunk(buffer.data(), filled);
    digest.update(chunk);
    size += filled;
    // Counted before the file's result is stored, so once the last file is delivered the progress
    // calls add up to all bytes read.
    bytes_read_ += filled;
    if (Status added = compressor->add(chunk, sink); !added) return std::unexpected(compress_failed(added.error()));
    if (filled < buffer.size()) break;
  }
  // The inventory was sized when the folder was scanned; a file that grew or shrank since
  // then would not match its own manifest entry.
  if (size != input.size) return make_error(path_to_text(input.path) + " changed while it was being packed");
  if (Status finished = compressor->finish(sink); !finished) {
    return std::unexpected(compress_failed(finished.error()));
  }
  // Must come after the compressor's finish(), which may still send its last bytes through the
  // sink.
  RETURN_IF_ERROR(out.bytes->finish_writing());
  out.data = compressor->data();
  out.sha256 = to_hex(digest.finish());
  return out;
}

Result<CompressedFile> ParallelCompressor::next(const std::function<void(std::uint64_t)>& progress) {
  for (;;) {
    std::optional<Result<CompressedFile>> taken;
    {
      std::unique_lock lock(mutex_);
      std::optional<Result<CompressedFile>>& slot = slots_[next_deliver_ % settings_.window];
      // The wait ends after 100 ms even when no file is ready, so that progress and interrupts are
      // still handled during a long file.
      if (ready_.wait_for(lock, std::chrono::milliseconds(100), [&] { return slot.has_value(); })) {
        taken = std::move(slot);
        slot.reset();
        // Advanced under the same lock that emptied the slot, since this is what allows a worker
        // to claim the file that will reuse it.
        ++next_deliver_;
      }
    }
    // Reported without the lock, so drawing progress never holds up a worker.
    progress(bytes_read_.exchange(0));
    if (taken) {
      room_.notify_all();
      return std::move(*taken);
    }
    // The workers notice an interrupt between chunks; the file waited for may be in a slow
    // read, so stop here as well.
    if (interrupt_requested()) return make_error("interrupted");
  }
}

}  // namespace brisvane
