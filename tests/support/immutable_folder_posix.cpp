// The immutable attribute through the file-system flags ioctl (what chattr uses).
#include "support/immutable_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brisvane::testing {
namespace {

bool set_immutable(const std::filesystem::path& folder, bool on) {
  // O_DIRECTORY makes the open fail for anything but a folder, which the caller sees as false.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first because the set call replaces the whole word; changing one
  // bit keeps the folder's other attributes.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

ImmutableFolder::ImmutableFolder(const std::filesystem::path& folder)
    : folder_(folder), made_(set_immutable(folder, true)) {}

ImmutableFolder::~ImmutableFolder() {
  // A failed clearing is ignored, as a destructor cannot report it.
  if (made_) (void)set_immutable(folder_, false);
}

}  // namespace brisvane::testing
