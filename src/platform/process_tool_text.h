// The Windows process tools as the agent uses them: the arguments it passes to tasklist,
// taskkill and powershell, the sweep's scripts, and the reading of their output. Pure text
// functions, so every rule is tested on any platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

// "/FI", "PID eq {pid}", "/FO", "CSV", "/NH": one CSV row without header for that process.
std::vector<std::string> tasklist_arguments(std::uint32_t pid);

// Whether a tasklist run shows the process: the exit code is 0 and the output (decoded as
// UTF-8 with U+FFFD for invalid bytes) holds the decimal pid in double quotes, as its CSV
// column is written, and not "No tasks are running". Never fails.
bool tasklist_shows_process(int exit_code, std::string_view output, std::uint32_t pid);

// "/PID", "{pid}", then "/T" when the process's descendants go too, then "/F".
std::vector<std::string> taskkill_arguments(std::uint32_t pid, bool with_descendants);

// `text` made a literal inside a single-quoted PowerShell string used as a -like pattern:
// the apostrophe and the typographic single quotes U+2018..U+201B are written twice; "[",
// "]", "*", "?" and the backtick are preceded by a backtick; nothing else changes (backslashes
// stay single).
std::string escape_powershell_like_literal(std::string_view text);

// The sweep's scripts for the folder `dir_text`. Each selects the processes whose executable
// lies anywhere below the folder, except the processes in `spared` (the agent and the
// processes it descends from, which taskkill /T would otherwise reach). The kill script stops
// each selection with its process tree, discarding all output; the count script prints how
// many there are.
std::string sweep_kill_script(std::string_view dir_text, std::span<const std::uint32_t> spared);
std::string sweep_count_script(std::string_view dir_text, std::span<const std::uint32_t> spared);

// "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", then the script as one argument.
std::vector<std::string> powershell_arguments(const std::string& script);

// The count script's output: decoded as UTF-8, trimmed of Unicode white space at both ends,
// an optional "+" then decimal digits that fit 32 bits. Nothing for any other text.
std::optional<std::uint32_t> parse_sweep_count(std::string_view output);

}  // namespace brisvane
