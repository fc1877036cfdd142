// What both systems share of a held folder: moving and closing it.
#include "platform/held_folder.h"

#include <utility>

namespace brisvane {

// Moves and closes the handle so that it is closed exactly once: a move leaves -1 behind, which
// the destructor skips.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      named_(std::move(other.named_)),
      pinned_(other.pinned_),
      identity_(other.identity_) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    // Must come before the exchange, which overwrites the only record of the old handle; moving
    // onto itself must not close it.
    if (handle_ != -1) close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    named_ = std::move(other.named_);
    pinned_ = other.pinned_;
    identity_ = other.identity_;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (handle_ != -1) close_handle(handle_);
}

}  // namespace brisvane
