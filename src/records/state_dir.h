// The agent's per-user state folder, resolved at every use (the registry asked once per process).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_references.h"

namespace brisvane {

inline constexpr std::string_view STATE_DIR_VARIABLE = "BRISVANE_STATE_DIR";

// The record of the build an update installed, in the state folder.
inline constexpr std::string_view INSTALLED_BUILD_FILE_NAME = "installed-build.json";

// Where the state root may come from, in the order the rules consult them.
struct StateRootSources {
  std::optional<std::string> environment;  // BRISVANE_STATE_DIR of this process
  std::function<std::optional<std::string>()> registry;  // asked only when needed
  std::optional<std::string> user_profile;  // USERPROFILE
  std::optional<std::string> home;          // HOME
  std::filesystem::path temp;
};

// The state root: a non-empty environment value, else a registry value that is an absolute
// path, else USERPROFILE (even empty), else HOME (even empty), else the temporary folder,
// joined with ".brisvane" in the last three cases. A relative registry value would put the
// state wherever the agent happens to run, so it is passed over.
std::filesystem::path resolve_state_root(const StateRootSources& sources);

// The value line of `reg query` output: its type word (REG_SZ, REG_EXPAND_SZ, ...) and value.
struct RegistryValue {
  std::string type;
  std::string value;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The value `reg query HKCU\Environment /v BRISVANE_STATE_DIR` printed, or nothing when no
// line of its output yields a non-empty value.
std::optional<RegistryValue> parse_reg_query_output(std::string_view output);

// The value as the registry means it: a REG_EXPAND_SZ value with its %NAME% references
// expanded through `lookup`, any other type as printed. Nothing when the expansion is too long.
std::optional<std::string> registry_value_text(const RegistryValue& value, const EnvironmentLookup& lookup);

// Runs `reg` for the persistent BRISVANE_STATE_DIR and expands it as registry_value_text does
// with this process's environment; nothing when it cannot run, fails or prints no usable
// value, and always nothing where there is no such registry. Asks afresh at every call.
std::optional<std::string> query_registry_state_root();

// StateDir: the state root of this process joined with "updater". The environment is read at
// every call; the registry, which only changes when the user edits it, once per process.
// Never fails, creates nothing.
std::filesystem::path state_dir();

}  // namespace brisvane
