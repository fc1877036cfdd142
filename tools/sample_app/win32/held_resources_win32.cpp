// A loaded library and a held data file on Windows: LoadLibraryW and a file handle that
// shares the file with others for reading only.
#include <windows.h>

#include "platform/path_text.h"
#include "platform/system_error.h"
#include "sample_app/held_resources.h"

namespace brisvane {

std::string_view shared_library_suffix() { return ".dll"; }

Result<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return prefix_error("cannot load " + path_to_text(path) + ": ", last_system_error());
  return LoadedLibrary(reinterpret_cast<void*>(module));
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

Result<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return prefix_error("cannot open " + path_to_text(path) + ": ", last_system_error());
  }
  return HeldFile(reinterpret_cast<std::intptr_t>(handle));
}

HeldFile::~HeldFile() {
  if (handle_ != INVALID) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace brisvane
