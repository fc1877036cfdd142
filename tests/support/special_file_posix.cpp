// FIFOs and sockets for tests on POSIX.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "support/special_file.h"

namespace brisvane::testing {

std::string_view special_kind_name(SpecialKind kind) { return kind == SpecialKind::Fifo ? "FIFO" : "socket"; }

bool special_files_supported() { return true; }

bool make_special_file(const std::filesystem::path& path, SpecialKind kind) {
  if (kind == SpecialKind::Fifo) return ::mkfifo(path.c_str(), 0600) == 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The bound name stays in the folder after the socket is closed, as a left-over one does.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

void release_fifo(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  // A program waiting to open the FIFO for writing goes on once a reader opens it, and one
  // waiting to read once a writer does; the writer's open succeeds because this reader is
  // there. A released writer must not die of SIGPIPE when it writes after both have closed.
  std::signal(SIGPIPE, SIG_IGN);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ::unlink(path.c_str());
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
}

std::filesystem::path device_path() { return "/dev/zero"; }

}  // namespace brisvane::testing
