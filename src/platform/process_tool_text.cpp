// The Windows process tools' arguments, scripts and output reading.
#include "platform/process_tool_text.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {
namespace {

bool is_powershell_single_quote(char32_t code) {
  // PowerShell lets the typographic quotes U+2018 to U+201B close a single-quoted string just as
  // the apostrophe does, so one left undoubled in a folder name would end the pattern early.
  return code == U'\'' || (code >= U'\u2018' && code <= U'\u201B');
}

bool is_like_wildcard_or_escape(char32_t code) {
  return code == U'[' || code == U']' || code == U'*' || code == U'?' || code == U'`';
}

// The shared filter of both scripts.
std::string sweep_filter(std::string_view dir_text, std::span<const std::uint32_t> spared) {
  // The backslash before the star ends the folder's name: C:\app selects C:\app\x.exe but not
  // C:\app2\x.exe.
  std::string filter = "Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like '" +
                       escape_powershell_like_literal(dir_text) + "\\*'";
  // With 4 and 8 spared this adds " -and $_.ProcessId -notin @(4,8)"; with none spared the clause
  // is left out.
  if (!spared.empty()) {
    filter += " -and $_.ProcessId -notin @(";
    for (std::size_t i = 0; i < spared.size(); ++i) {
      if (i > 0) filter += ',';
      filter += std::to_string(spared[i]);
    }
    filter += ')';
  }
  filter += " }";
  return filter;
}

}  // namespace

std::vector<std::string> tasklist_arguments(std::uint32_t pid) {
  return {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"};
}

bool tasklist_shows_process(int exit_code, std::string_view output, std::uint32_t pid) {
  if (exit_code != 0) return false;
  std::string text = to_valid_utf8(output);
  // The quotes are part of the search so that pid 12 is not found inside "123".
  if (text.find('"' + std::to_string(pid) + '"') == std::string::npos) return false;
  return text.find("No tasks are running") == std::string::npos;
}

std::vector<std::string> taskkill_arguments(std::uint32_t pid, bool with_descendants) {
  std::vector<std::string> arguments = {"/PID", std::to_string(pid)};
  if (with_descendants) arguments.push_back("/T");
  arguments.push_back("/F");
  return arguments;
}

std::string escape_powershell_like_literal(std::string_view text) {
  std::string escaped;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decode_utf8_step(text, pos);
    std::string_view piece = text.substr(pos, step.length);
    pos += step.length;
    // The quote is appended here and again after the branches, which doubles it; a wildcard gets a
    // backtick first instead. So a'b[1] becomes a''b`[1`], and invalid bytes pass through
    // unchanged.
    if (step.valid && is_powershell_single_quote(step.code)) {
      escaped.append(piece);
    } else if (step.valid && is_like_wildcard_or_escape(step.code)) {
      escaped += '`';
    }
    escaped.append(piece);
  }
  return escaped;
}

std::string sweep_kill_script(std::string_view dir_text, std::span<const std::uint32_t> spared) {
  return sweep_filter(dir_text, spared) +
         " | ForEach-Object { taskkill /PID $_.ProcessId /T /F 2>$null | Out-Null }";
}

std::string sweep_count_script(std::string_view dir_text, std::span<const std::uint32_t> spared) {
  return "(" + sweep_filter(dir_text, spared) + ").Count";
}

std::vector<std::string> powershell_arguments(const std::string& script) {
  // Without -NoProfile, a user's profile script could print text into the output that
  // parse_sweep_count reads.
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::optional<std::uint32_t> parse_sweep_count(std::string_view output) {
  std::string text = to_valid_utf8(output);
  std::string_view number = trim_unicode_white_space(text);
  // Only one sign is dropped: "+7" gives 7, while "+" alone and "++7" give nothing.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the next multiplication far within 64 bits, however long the
    // number; 4294967295 is accepted and 4294967296 is not.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace brisvane
