// Whether a program runs, read from the executables of /proc.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "platform/program_use.h"

namespace brisvane {

bool program_is_running(const std::filesystem::path& program) {
  struct stat wanted{};
  if (::stat(program.c_str(), &wanted) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool running = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat exe{};
    // stat follows /proc/{pid}/exe to the file the process runs, even after a rename.
    if (::stat(("/proc/" + name + "/exe").c_str(), &exe) != 0) continue;
    if (exe.st_dev == wanted.st_dev && exe.st_ino == wanted.st_ino) {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

}  // namespace brisvane
