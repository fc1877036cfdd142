// What a running application keeps hold of while it runs: a library of its app root loaded
// into the process and a data file open, each released when its object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace brisvane {

// The file name ending of a library this system loads: ".dll" on Windows, ".so" elsewhere.
std::string_view shared_library_suffix();

// A library loaded into this process for the life of the object (move-only).
class LoadedLibrary {
 public:
  // Loads the library at `path` (LoadLibraryW / dlopen). Fails with "cannot load {path}: "
  // followed by the system's reason.
  static Result<LoadedLibrary> load(const std::filesystem::path& path);

  LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LoadedLibrary& operator=(LoadedLibrary&&) = delete;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// A data file held open for reading and writing for the life of the object (move-only), as an
// application keeps its settings or database open. On Windows others may only read it while
// it is held: writing, renaming or deleting it fails with a sharing violation.
class HeldFile {
 public:
  // Opens `path`, creating an empty file when there is none. Fails with "cannot open {path}:
  // {system error text}".
  static Result<HeldFile> open(const std::filesystem::path& path);

  HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

 private:
  static constexpr std::intptr_t INVALID = -1;
  explicit HeldFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace brisvane
