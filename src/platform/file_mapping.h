// A whole file seen as memory that the file itself backs: its pages are the system's file
// cache, read in (and written back) on demand, not memory the process allocates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"
#include "platform/file_system.h"

namespace brisvane {

class MappedFile {
 public:
  // A read-only view of an existing regular file's whole content (empty for an empty file).
  // Fails with the system's open or mapping error.
  static Result<MappedFile> open_read(const std::filesystem::path& path);
  // The same view of a file already open for reading; the file stays open and usable.
  static Result<MappedFile> open_read(const File& file);
  // Creates (or replaces) the file with exactly `size` bytes, zero-filled, writable through
  // the view. Fails with the system's error, also when the volume lacks the space.
  static Result<MappedFile> create(const std::filesystem::path& path, std::uint64_t size);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const char> bytes() const { return {static_cast<const char*>(view_), size_}; }
  // Only for a view made by create.
  std::span<char> writable() { return {static_cast<char*>(view_), size_}; }
  // Writes what was changed through the view to the file; the view stays usable.
  Status flush();
  // Unmaps and closes. What was written stays in the file (the system writes it back in its
  // own time; reads see it at once); flush first for durability.
  Status close();

 private:
  MappedFile() = default;
  // The view of the whole file behind `file`, a handle this object takes over.
  static Result<MappedFile> map_read(std::intptr_t file);
  void release();

  void* view_ = nullptr;
  std::size_t size_ = 0;
  std::intptr_t file_ = -1;
  std::intptr_t mapping_ = -1;  // Windows: the mapping object; unused on POSIX
  bool writable_ = false;
};

}  // namespace brisvane
