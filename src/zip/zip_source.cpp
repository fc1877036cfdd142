// File- and memory-backed archive sources.
#include "zip/zip_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace brisvane {

namespace {

class FileSource final : public ZipSource {
 public:
  FileSource(std::shared_ptr<File> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
    if (offset >= size_ || buffer.empty()) return 0;
    return file_->read_at(offset, buffer);
  }

  std::uint64_t size() const override { return size_; }

 private:
  std::shared_ptr<File> file_;
  std::uint64_t size_;
};

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }

  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace

Result<std::shared_ptr<ZipSource>> make_file_source(File file) {
  return make_file_source(std::make_shared<File>(std::move(file)));
}

Result<std::shared_ptr<ZipSource>> make_file_source(std::shared_ptr<File> file) {
  ASSIGN_OR_RETURN(const std::uint64_t size, file->size());
  return std::shared_ptr<ZipSource>(std::make_shared<FileSource>(std::move(file), size));
}

std::shared_ptr<ZipSource> make_memory_source(std::string bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

Status read_exact_at(ZipSource& source, std::uint64_t offset, std::span<char> buffer,
                     const char* short_read_error) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ASSIGN_OR_RETURN(const std::size_t n, source.read_at(offset + done, buffer.subspan(done)));
    if (n == 0) return make_error(short_read_error);
    done += n;
  }
  return {};
}

}  // namespace brisvane
