// Process environment, identity and the temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// The variable's value when it is set (possibly empty), nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets the variable for this process and the children it starts; nothing unsets it.
void set_env(std::string_view name, const std::optional<std::string>& value);

// The user's temporary folder as the system reports it (GetTempPath2W / GetTempPathW;
// $TMPDIR, else /var/tmp, which survives a reboot).
std::filesystem::path temp_directory();

// The name of a folder of this user's own in the temporary folder: on POSIX, where one
// temporary folder serves every user, `name` followed by "-" and the effective user id
// ("BrisvaneUpdate-1000"); on Windows, where each user has a temporary folder, `name` itself.
std::string user_folder_name(std::string_view name);

// This process's id.
std::uint32_t current_pid();

// Full path of this process's executable.
std::filesystem::path current_executable();

}  // namespace brisvane
