// Stand-in for powershell that understands exactly the agent's two sweep scripts:
//   Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like '{pattern}'
//     [-and $_.ProcessId -notin @({pids})] } | ForEach-Object { taskkill /PID $_.ProcessId /T /F 2>$null | Out-Null }
//   (Get-CimInstance Win32_Process | Where-Object { ...the same filter... }).Count
// It reads the single-quoted pattern as PowerShell does (any single quote written twice is
// one), matches each process's image path against it with the -like operator's rules
// (case-blind; * ? [set] and the backtick escape), and then runs taskkill for each match, as
// the script does, or prints the count. Anything else fails as a parse error would.
#include <cwctype>

#include "standin_common.h"

namespace {

const std::wstring FILTER_START = L"Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath -like '";
const std::wstring SPARED_START = L" -and $_.ProcessId -notin @(";
const std::wstring KILL_END =
    L" } | ForEach-Object { taskkill /PID $_.ProcessId /T /F 2>$null | Out-Null }";
const std::wstring COUNT_END = L" }).Count";

bool is_single_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

wchar_t fold(wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); }

// The -like operator over the whole text, case-blind.
bool like(const std::wstring& text, std::size_t t, const std::wstring& pattern, std::size_t p) {
  while (p < pattern.size()) {
    wchar_t c = pattern[p];
    if (c == L'*') {
      for (std::size_t from = t; from <= text.size(); ++from) {
        if (like(text, from, pattern, p + 1)) return true;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == L'?') {
      ++p;
    } else if (c == L'[') {
      std::size_t close = pattern.find(L']', p + 1);
      if (close == std::wstring::npos) return false;  // PowerShell rejects such a pattern
      bool found = false;
      for (std::size_t i = p + 1; i < close; ++i) {
        if (i + 2 < close && pattern[i + 1] == L'-') {
          found = found || (fold(text[t]) >= fold(pattern[i]) && fold(text[t]) <= fold(pattern[i + 2]));
          i += 2;
        } else {
          found = found || fold(text[t]) == fold(pattern[i]);
        }
      }
      if (!found) return false;
      p = close + 1;
    } else {
      if (c == L'`' && p + 1 < pattern.size()) c = pattern[++p];
      if (fold(text[t]) != fold(c)) return false;
      ++p;
    }
    ++t;
  }
  return t == text.size();
}

struct Script {
  bool kill = false;
  std::wstring pattern;
  std::vector<std::uint32_t> spared;
};

bool parse_script(const std::wstring& text, Script& script) {
  std::size_t pos = 0;
  if (text.rfind(L"(" + FILTER_START, 0) == 0) {
    pos = FILTER_START.size() + 1;
  } else if (text.rfind(FILTER_START, 0) == 0) {
    script.kill = true;
    pos = FILTER_START.size();
  } else {
    return false;
  }
  for (;;) {
    if (pos >= text.size()) return false;
    wchar_t c = text[pos++];
    if (is_single_quote(c)) {
      if (pos < text.size() && is_single_quote(text[pos])) {
        script.pattern += c;
        ++pos;
        continue;
      }
      break;
    }
    script.pattern += c;
  }
  if (text.compare(pos, SPARED_START.size(), SPARED_START) == 0) {
    pos += SPARED_START.size();
    std::size_t close = text.find(L')', pos);
    if (close == std::wstring::npos) return false;
    std::wstring list = text.substr(pos, close - pos);
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(L',', start);
      std::uint32_t pid = 0;
      if (!standin::parse_pid(list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start), pid)) {
        return false;
      }
      script.spared.push_back(pid);
      if (comma == std::wstring::npos) break;
      start = comma + 1;
    }
    pos = close + 1;
  }
  return text.substr(pos) == (script.kill ? KILL_END : COUNT_END);
}

void run_taskkill(std::uint32_t pid) {
  std::wstring command = L"taskkill /PID " + std::to_wstring(pid) + L" /T /F";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device;
  startup.hStdOutput = null_device;
  startup.hStdError = null_device;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                     &info)) {
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
}

}  // namespace

int wmain() {
  standin::record_command_line();
  std::vector<std::wstring> args = standin::arguments();
  Script script;
  if (args.size() != 5 || args[0] != L"-NoProfile" || args[1] != L"-ExecutionPolicy" || args[2] != L"Bypass" ||
      args[3] != L"-Command" || !parse_script(args[4], script)) {
    standin::write_to(STD_ERROR_HANDLE, "ParserError: the stand-in knows only the agent's sweep scripts\r\n");
    return 1;
  }
  std::uint32_t count = 0;
  for (const standin::ProcessInfo& process : standin::list_processes()) {
    bool spared = false;
    for (std::uint32_t pid : script.spared) spared = spared || pid == process.pid;
    if (spared) continue;
    std::wstring path = standin::image_path(process.pid);
    if (path.empty() || !like(path, 0, script.pattern, 0)) continue;
    ++count;
    if (script.kill) run_taskkill(process.pid);
  }
  if (!script.kill) standin::write_to(STD_OUTPUT_HANDLE, std::to_string(count) + "\r\n");
  return 0;
}
