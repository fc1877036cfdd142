// Shared pieces of the stand-in system tools that the Windows tests install in the Wine
// prefix (Wine's tasklist prints nothing, its taskkill lacks /T, and it has no PowerShell).
// Each stand-in appends its command line to the file named by BRISVANE_STANDIN_LOG and
// answers as the real tool does on Windows.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

inline std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// Appends this process's whole command line, as one line, to the stand-in log.
inline void record_command_line() {
  wchar_t log_path[32768];
  DWORD length = GetEnvironmentVariableW(L"BRISVANE_STANDIN_LOG", log_path, 32768);
  if (length == 0 || length >= 32768) return;
  HANDLE log = CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  std::string line = to_utf8(GetCommandLineW()) + "\n";
  DWORD written = 0;
  WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(log);
}

inline void write_to(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

struct ProcessInfo {
  std::uint32_t pid;
  std::uint32_t parent;
  std::wstring name;
};

// Every process of the system with its parent id and executable name.
inline std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  CloseHandle(snapshot);
  return processes;
}

// The full image path of a running process; empty when it cannot be read.
inline std::wstring image_path(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t buffer[32768];
  DWORD size = 32768;
  std::wstring path;
  if (QueryFullProcessImageNameW(process, 0, buffer, &size)) path.assign(buffer, size);
  CloseHandle(process);
  return path;
}

inline bool parse_pid(const std::wstring& text, std::uint32_t& pid) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (value > 0xFFFFFFFFu) return false;
  pid = static_cast<std::uint32_t>(value);
  return true;
}

// The arguments after the program name, split by the system's rules.
inline std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** items = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  for (int i = 1; i < count; ++i) args.emplace_back(items[i]);
  LocalFree(items);
  return args;
}

}  // namespace standin
