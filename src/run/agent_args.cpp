// The agent's command line: options, their values and the AgentArgs they build.
#include "run/agent_args.h"

#include "platform/path_text.h"
#include "text/unicode.h"

namespace brisvane {

std::optional<std::uint32_t> parse_u32_argument(std::string_view text) {
  // Only one sign is dropped: "+" alone is then empty and refused, and "++5" fails at the digit
  // check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value before a step is at most 4294967295 and the next
    // multiplication cannot overflow 64 bits. "4294967296" is refused at its last digit, while
    // leading zeros do no harm.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::filesystem::path trimmed = path;
  // A trailing separator shows as an empty file name. The relative_path test stops at a root,
  // which is its own parent and would keep the loop going forever.
  while (!trimmed.relative_path().empty() && !trimmed.has_filename()) {
    trimmed = trimmed.parent_path();
  }
  return trimmed;
}

std::optional<std::filesystem::path> folder_part(const std::filesystem::path& path) {
  std::filesystem::path trimmed = without_trailing_separators(path);
  if (trimmed.relative_path().empty()) return std::nullopt;  // "", a root or a bare drive
  return trimmed.parent_path();
}

AgentArgs parse_agent_args(const std::vector<std::string>& args) {
  AgentArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    bool known = option == "--app-dir" || option == "--inbox" || option == "--zip" ||
                 option == "--wait-pid" || option == "--host-pid" ||
                 option == "--launcher-exe" || option == "--entry-exe" ||
                 option == "--handoff-depth" || option == "--sidecar-pid";
    if (!known) continue;
    std::optional<std::string> value;
    // The next argument is taken whatever it looks like: in "--inbox --zip x" the inbox becomes
    // "--zip" and x is skipped as unknown.
    if (i + 1 < args.size()) value = args[++i];

    if (option == "--app-dir") {
      parsed.app_dir.reset();
      if (value) parsed.app_dir = path_from_text(*value);
    } else if (option == "--inbox") {
      parsed.inbox.reset();
      if (value) parsed.inbox = path_from_text(*value);
    } else if (option == "--zip") {
      // Shares its field with --inbox, so the later of the two wins, even when it yields no
      // folder.
      parsed.inbox.reset();
      if (value) parsed.inbox = folder_part(path_from_text(*value));
    } else if (option == "--wait-pid" || option == "--host-pid") {
      parsed.wait_pid.reset();
      if (value) {
        auto pid = parse_u32_argument(*value);
        if (pid && *pid != 0) parsed.wait_pid = pid;
      }
    } else if (option == "--launcher-exe" || option == "--entry-exe") {
      // Unlike the other options, a missing or blank value keeps the name set so far; an accepted
      // one is stored untrimmed.
      if (value && !trim_unicode_white_space(*value).empty()) parsed.launcher_exe = *value;
    } else if (option == "--handoff-depth") {
      parsed.handoff_depth = value ? parse_u32_argument(*value).value_or(0) : 0;
    }
    // --sidecar-pid: the value is consumed and ignored.
  }
  return parsed;
}

std::string format_args_log_line(const AgentArgs& args) {
  // An unset path prints as nothing, just like an empty one.
  auto text = [](const std::optional<std::filesystem::path>& path) {
    return path ? path_to_text(*path) : std::string();
  };
  std::string wait_pid =
      args.wait_pid ? "Some(" + std::to_string(*args.wait_pid) + ")" : std::string("None");
  return "[args] app_dir=" + text(args.app_dir) + " inbox=" + text(args.inbox) +
         " wait_pid=" + wait_pid;
}

}  // namespace brisvane
