// The agent's command line: options, their values and the AgentArgs they build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

inline constexpr std::string_view DEFAULT_LAUNCHER_EXE = "Brisvane Windows.exe";

struct AgentArgs {
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::filesystem::path> inbox;
  std::string launcher_exe = std::string(DEFAULT_LAUNCHER_EXE);
  std::optional<std::uint32_t> wait_pid;
  std::uint32_t handoff_depth = 0;
};

// An unsigned 32-bit decimal number: optional "+", digits only, at most 4294967295.
std::optional<std::uint32_t> parse_u32_argument(std::string_view text);

// The path without trailing separators, which do not make a last component of their own
// ("a/b/" names b); a root keeps its separator.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

// The folder part of a --zip value; nothing for a bare root, an empty path for a bare name.
std::optional<std::filesystem::path> folder_part(const std::filesystem::path& path);

// Reads the arguments after the program name. Never fails: unknown arguments are skipped and
// unusable values fall back to the defaults. `inbox` is left unset when not given.
AgentArgs parse_agent_args(const std::vector<std::string>& args);

// The "[args] ..." log line of a run.
std::string format_args_log_line(const AgentArgs& args);

}  // namespace brisvane
