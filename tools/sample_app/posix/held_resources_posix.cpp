// A loaded library and a held data file on POSIX: dlopen and an open descriptor.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/path_text.h"
#include "platform/system_error.h"
#include "sample_app/held_resources.h"

namespace brisvane {

std::string_view shared_library_suffix() { return ".so"; }

Result<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  // RTLD_NOW: a library that cannot resolve its symbols fails here, as it would at a
  // Windows program's start, not at some later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return make_error("cannot load " + path_to_text(path) + ": " + (reason ? reason : "unknown error"));
  }
  return LoadedLibrary(handle);
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return prefix_error("cannot open " + path_to_text(path) + ": ", last_system_error());
  return HeldFile(fd);
}

HeldFile::~HeldFile() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

}  // namespace brisvane
