// Starting child processes with CreateProcessW, and finding system tools.
#include "platform/process.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/win32/extended_length_path.h"
#include "platform/win32/wide_text.h"
#include "platform/windows_command_line.h"
#include "platform/windows_path_rules.h"

namespace brisvane {

namespace {

using win32::UniqueHandle;

struct EnvEntry {
  std::wstring name;
  std::wstring line;  // "NAME=VALUE"
};

// The name part of an environment line. Entries such as "=C:=C:\dir" (a drive's current
// folder) start with '=', which belongs to the name.
std::wstring_view env_name(std::wstring_view line) {
  std::size_t equals = line.find(L'=', 1);
  return line.substr(0, equals);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the variable is one of BRISVANE_UPDATE_* (names compare case-blind on Windows).
bool is_update_variable(std::wstring_view name) {
  static const std::wstring prefix = win32::to_wide(UPDATE_VARIABLE_PREFIX);
  return name.size() >= prefix.size() && same_name(name.substr(0, prefix.size()), prefix);
}

// The agent's environment without its BRISVANE_UPDATE_* variables (a version started under an
// update's confirmation may have started this agent), with `extra` added or replacing
// variables of the same name, as a block sorted the way CreateProcessW documents it.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<EnvEntry> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* line = block; *line != L'\0'; line += std::wcslen(line) + 1) {
      std::wstring name(env_name(line));
      if (!is_update_variable(name)) entries.push_back(EnvEntry{std::move(name), line});
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    std::wstring wide_name = win32::to_wide(name);
    std::erase_if(entries, [&](const EnvEntry& entry) { return same_name(entry.name, wide_name); });
    entries.push_back(EnvEntry{wide_name, wide_name + L"=" + win32::to_wide(value)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const EnvEntry& a, const EnvEntry& b) {
    return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring result;
  for (const EnvEntry& entry : entries) {
    result += entry.line;
    result += L'\0';
  }
  result += L'\0';
  return result;
}

struct StartedProcess {
  UniqueHandle process;
  UniqueHandle thread;
  std::uint32_t pid = 0;
};

// CreateProcessW with the quoted command line, working folder and environment of `launch`.
// `startup` carries the standard handles when `inherit_handles` is set.
Result<StartedProcess> create_process(const ProcessSpec& launch, STARTUPINFOW& startup, bool inherit_handles) {
  if (launch.working_dir) RETURN_IF_ERROR(check_working_folder(*launch.working_dir));
  const std::wstring& program = launch.program.native();
  std::wstring command_line = win32::to_wide(windows_command_line(win32::from_wide(program), launch.args));
  if (command_line.size() > MAX_COMMAND_LINE_LENGTH) {
    return make_error("the command line of " + path_to_text(launch.program) + " is " +
                      std::to_string(command_line.size()) + " characters long; Windows takes at most " +
                      std::to_string(MAX_COMMAND_LINE_LENGTH));
  }
  // The started program takes the name it was started by for its own (GetModuleFileNameW), so
  // it is given in its ordinary form; beyond MAX_PATH only the extended form reaches it, and
  // the application name, unlike the command line, may be in that form.
  const std::wstring application = program.size() < MAX_PATH ? program : win32::extended_length_path(launch.program);
  std::wstring environment = environment_block(launch.extra_env);
  // The working folder stays in its ordinary form too: the program sees it as its current
  // folder, and the system refuses an extended form of any length.
  std::wstring working_dir;
  if (launch.working_dir) working_dir = launch.working_dir->native();

  PROCESS_INFORMATION info{};
  // The program is named apart from the command line so that no search takes place and a
  // path with spaces cannot be read as a shorter program name.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, inherit_handles ? TRUE : FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      environment.data(),
                      launch.working_dir ? working_dir.c_str() : nullptr, &startup, &info)) {
    return std::unexpected(last_system_error());
  }
  StartedProcess started;
  started.process.reset(info.hProcess);
  started.thread.reset(info.hThread);
  started.pid = info.dwProcessId;
  return started;
}

Result<UniqueHandle> open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return std::unexpected(last_system_error());
  return handle;
}

bool has_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.find_first_of("\\/", dot) == std::string::npos;
}

std::filesystem::path system_folder(UINT(WINAPI* query)(LPWSTR, UINT)) {
  std::wstring buffer(MAX_PATH, L'\0');
  UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
  if (length > buffer.size()) {
    buffer.assign(length, L'\0');
    length = query(buffer.data(), static_cast<UINT>(buffer.size()));
  }
  buffer.resize(length <= buffer.size() ? length : 0);
  return std::filesystem::path(buffer);
}

}  // namespace

Status check_working_folder(const std::filesystem::path& folder) {
  const std::wstring full = win32::full_path_name(folder);
  const std::size_t length = working_folder_length(full);
  if (length <= MAX_WORKING_FOLDER_LENGTH) return {};
  return make_error("the working folder " + path_to_text(folder) + " is " + std::to_string(length) +
                    " characters long; Windows starts programs only in folders of at most " +
                    std::to_string(MAX_WORKING_FOLDER_LENGTH) + " characters");
}

Result<std::uint32_t> start_detached(const ProcessSpec& launch) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ASSIGN_OR_RETURN(StartedProcess started, create_process(launch, startup, false));
  return started.pid;  // the handles close here; the child runs on
}

Result<WatchedProcess> start_watched(const ProcessSpec& launch) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ASSIGN_OR_RETURN(StartedProcess started, create_process(launch, startup, false));
  // The thread handle goes at once; the process handle keeps the exit code readable.
  return WatchedProcess(started.pid, reinterpret_cast<std::intptr_t>(started.process.release()));
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, 0)) {}

WatchedProcess::~WatchedProcess() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::uint32_t> WatchedProcess::exit_code() const {
  if (handle_ == 0) return std::nullopt;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  // Waited for first: a process may itself exit with the code that means "still active".
  if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

Result<ProcessOutput> run_and_capture(const ProcessSpec& launch) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::unexpected(last_system_error());
  UniqueHandle output_read(read_end);
  UniqueHandle output_write(write_end);
  // Only the child's end is inherited; otherwise the pipe would never report its end.
  if (!SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0)) return std::unexpected(last_system_error());
  // Standard error goes to NUL: a second pipe would need a second reader to avoid a child
  // blocked on a full error pipe while we wait on its output.
  ASSIGN_OR_RETURN(UniqueHandle input, open_null_device(GENERIC_READ));
  ASSIGN_OR_RETURN(UniqueHandle error_sink, open_null_device(GENERIC_WRITE));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output_write.get();
  startup.hStdError = error_sink.get();
  ASSIGN_OR_RETURN(StartedProcess started, create_process(launch, startup, true));
  // Our copies of the child's handles go now, so that reading ends when the child (and any
  // process that inherited its output) has closed the pipe.
  output_write.reset();
  input.reset();
  error_sink.reset();

  ProcessOutput result;
  char buffer[4096];
  for (;;) {
    DWORD count = 0;
    // With the progress window open, a slow tool (a cold PowerShell start takes seconds) must
    // not block its message handling: wait for output in short slices instead of in ReadFile.
    if (heartbeat_active()) {
      DWORD available = 0;
      if (!PeekNamedPipe(output_read.get(), nullptr, 0, nullptr, &available, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) break;
        return std::unexpected(system_error(static_cast<int>(error)));
      }
      if (available == 0) {
        heartbeat();
        Sleep(10);
        continue;
      }
    }
    if (!ReadFile(output_read.get(), buffer, sizeof buffer, &count, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;
      return std::unexpected(system_error(static_cast<int>(error)));
    }
    if (count == 0) break;
    const std::size_t room = MAX_CAPTURED_OUTPUT - result.standard_output.size();
    result.standard_output.append(buffer, std::min<std::size_t>(room, count));
  }
  if (WaitForSingleObject(started.process.get(), INFINITE) == WAIT_FAILED) {
    return std::unexpected(last_system_error());
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(started.process.get(), &exit_code)) return std::unexpected(last_system_error());
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

std::optional<std::filesystem::path> find_system_tool(const std::string& name) {
  std::filesystem::path file_name = path_from_text(has_extension(name) ? name : name + ".exe");
  std::vector<std::filesystem::path> folders;
  folders.push_back(current_executable().parent_path());
  folders.push_back(system_folder(GetSystemDirectoryW));
  folders.push_back(system_folder(GetWindowsDirectoryW));
  if (std::optional<std::string> path_variable = get_env("PATH")) {
    std::string_view rest = *path_variable;
    while (!rest.empty()) {
      std::size_t end = rest.find(';');
      std::string_view entry = rest.substr(0, end);
      if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
      std::filesystem::path folder = path_from_text(entry);
      // A relative entry (".", "bin") would be read from the current folder.
      if (!entry.empty() && folder.is_absolute()) folders.push_back(folder);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const std::filesystem::path& folder : folders) {
    if (folder.empty()) continue;
    std::filesystem::path candidate = folder / file_name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace brisvane
