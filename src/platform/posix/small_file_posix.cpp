// Reading the small files of /proc, which report their size as 0, up to a limit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/small_file.h"

namespace brisvane::posix {

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    ssize_t got = ::read(fd, content.data() + used, limit - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

}  // namespace brisvane::posix
