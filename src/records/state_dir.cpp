// The agent's per-user state folder, resolved at every use (the registry asked once per process).
#include "records/state_dir.h"

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/user_registry.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {
namespace {

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// The type word and value of one output line, or nothing when the line does not carry one.
std::optional<RegistryValue> value_of_line(std::string_view line) {
  if (line.find(STATE_DIR_VARIABLE) == std::string_view::npos) return std::nullopt;
  std::vector<std::string> words = split_unicode_white_space(line);
  std::size_t type_word = 0;
  while (type_word < words.size() && !words[type_word].starts_with("REG_")) ++type_word;
  if (type_word == words.size()) return std::nullopt;
  std::string joined;
  for (std::size_t i = type_word + 1; i < words.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }
  // Trimmed again after the quotes go, so a value made only of quotes and spaces is empty.
  std::string value(trim_unicode_white_space(strip_quotes(trim_unicode_white_space(joined))));
  if (value.empty()) return std::nullopt;
  return RegistryValue{words[type_word], std::move(value)};
}

// The registry's state root, asked on the first need of this process only: starting `reg`
// for every line of the log made a whole update take seconds longer.
std::optional<std::string> registry_state_root_of_process() {
  static const std::optional<std::string> value = query_registry_state_root();
  return value;
}

}  // namespace

std::filesystem::path resolve_state_root(const StateRootSources& sources) {
  if (sources.environment && !sources.environment->empty()) {
    return path_from_text(*sources.environment);
  }
  if (sources.registry) {
    if (auto value = sources.registry()) {
      std::filesystem::path root = path_from_text(*value);
      if (root.is_absolute()) return root;
    }
  }
  std::filesystem::path home;
  if (sources.user_profile) {
    home = path_from_text(*sources.user_profile);
  } else if (sources.home) {
    home = path_from_text(*sources.home);
  } else {
    home = sources.temp;
  }
  return home / ".brisvane";
}

std::optional<RegistryValue> parse_reg_query_output(std::string_view output) {
  std::string text = to_valid_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = value_of_line(line)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> registry_value_text(const RegistryValue& value, const EnvironmentLookup& lookup) {
  if (value.type != "REG_EXPAND_SZ") return value.value;
  return expand_environment_references(value.value, lookup);
}

std::optional<std::string> query_registry_state_root() {
  if (!user_registry_available()) return std::nullopt;
  auto reg = find_system_tool("reg");
  if (!reg) return std::nullopt;
  ProcessSpec launch;
  launch.program = *reg;
  launch.args = {"query", "HKCU\\Environment", "/v", std::string(STATE_DIR_VARIABLE)};
  auto output = run_and_capture(launch);
  if (!output || output->exit_code != 0) return std::nullopt;
  std::optional<RegistryValue> value = parse_reg_query_output(output->standard_output);
  if (!value) return std::nullopt;
  return registry_value_text(*value, [](std::string_view name) { return get_env(name); });
}

std::filesystem::path state_dir() {
  StateRootSources sources;
  sources.environment = get_env(STATE_DIR_VARIABLE);
  sources.registry = registry_state_root_of_process;
  sources.user_profile = get_env("USERPROFILE");
  sources.home = get_env("HOME");
  sources.temp = temp_directory();
  return resolve_state_root(sources) / "updater";
}

}  // namespace brisvane
