// Environment, process identity and the temporary folder on POSIX.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/environment.h"

namespace brisvane {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path temp_directory() {
  auto tmpdir = get_env("TMPDIR");
  if (tmpdir && !tmpdir->empty()) return std::filesystem::path(*tmpdir);
  // /var/tmp survives a reboot, which many systems empty /tmp at: an update cut short by a
  // power failure finds its backup there at the next start.
  return std::filesystem::path("/var/tmp");
}

std::string user_folder_name(std::string_view name) {
  return std::string(name) + "-" + std::to_string(static_cast<std::uint64_t>(::geteuid()));
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(getpid()); }

std::filesystem::path current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace brisvane

namespace brisvane {

void set_env(std::string_view name, const std::optional<std::string>& value) {
  std::string key(name);
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

}  // namespace brisvane
