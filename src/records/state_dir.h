// The agent's per-user state folder, resolved afresh at every use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr std::string_view STATE_DIR_VARIABLE = "BRISVANE_STATE_DIR";

// Where the state root may come from, in the order the rules consult them.
struct StateRootSources {
  std::optional<std::string> environment;  // BRISVANE_STATE_DIR of this process
  std::function<std::optional<std::string>()> registry;  // asked only when needed
  std::optional<std::string> user_profile;  // USERPROFILE
  std::optional<std::string> home;          // HOME
  std::filesystem::path temp;
};

// The state root: a non-empty environment value, else a non-empty registry value, else
// USERPROFILE (even empty), else HOME (even empty), else the temporary folder, joined with
// ".brisvane" in the last three cases.
std::filesystem::path resolve_state_root(const StateRootSources& sources);

// The value `reg query HKCU\Environment /v BRISVANE_STATE_DIR` printed, or nothing when no
// line of its output yields a non-empty value.
std::optional<std::string> parse_reg_query_output(std::string_view output);

// Runs `reg` for the persistent BRISVANE_STATE_DIR; nothing when it cannot run, fails or
// prints no usable value, and always nothing where there is no such registry.
std::optional<std::string> query_registry_state_root();

// StateDir: the state root of this process joined with "updater". Never fails, creates
// nothing.
std::filesystem::path state_dir();

}  // namespace brisvane
