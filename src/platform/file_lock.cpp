// The parts of a held file lock that are the same on every system: owning and moving it.
#include "platform/file_lock.h"

#include <utility>

namespace brisvane {

FileLock::FileLock(std::intptr_t handle, std::filesystem::path path, FileIdentity identity, bool writable)
    : handle_(handle), path_(std::move(path)), identity_(identity), writable_(writable) {}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), identity_(other.identity_), writable_(other.writable_) {
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    writable_ = other.writable_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { close(); }

}  // namespace brisvane
