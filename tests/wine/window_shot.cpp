// Holds the agent's progress window open for a screenshot taken from outside (the Wine tests
// take it from the X display and check its pixels).
//
// Usage: window_shot.exe READY_FILE DONE_FILE
//   Opens the window through the agent's own code, shows the applying stage at 62 %, sends it
//   the close requests a user could (a posted WM_CLOSE as Alt+F4 gives, the task bar's
//   SC_CLOSE command, and a sent WM_CLOSE), then writes READY_FILE and keeps the window
//   serviced until DONE_FILE appears (at most 60 s).
//   READY_FILE holds "rect LEFT TOP RIGHT BOTTOM" (the window's screen rectangle), "size W H"
//   as the window reports it, and "open 1" when the window survived the close requests.
//   Exits 0 once DONE_FILE appeared, 1 on any failure (with a line on stderr).
#include <windows.h>

#include <optional>
#include <string>

#include "ui/progress_window.h"
#include "ui/progress_window_probe.h"

namespace {

constexpr DWORD DONE_WAIT_MS = 60000;
// Wine hands a window's painting to the X server a little after the paint itself; this long
// servicing before reporting ready lets it get there.
constexpr DWORD SETTLE_MS = 500;

int fail(const char* message) {
  std::string line = std::string("window_shot: ") + message + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return 1;
}

// Services the window for `milliseconds`, or until `stop_file` exists when one is given.
// Returns whether the stop file appeared.
bool service_window(DWORD milliseconds, const wchar_t* stop_file) {
  ULONGLONG end = GetTickCount64() + milliseconds;
  while (GetTickCount64() < end) {
    if (stop_file != nullptr && GetFileAttributesW(stop_file) != INVALID_FILE_ATTRIBUTES) return true;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    brisvane::pump_progress_window();
  }
  return false;
}

// Writes `text` to `path` through a temporary name, so a reader never sees half of it.
bool write_whole_file(const std::wstring& path, const std::string& text) {
  std::wstring temporary = path + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!wrote || written != text.size()) return false;
  return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return fail("usage: window_shot.exe READY_FILE DONE_FILE");
  const std::wstring ready_file = argv[1];
  const std::wstring done_file = argv[2];

  std::optional<brisvane::ProgressWindow> window = brisvane::open_progress_window();
  if (!window) return fail("the progress window could not be opened");
  brisvane::show_progress(*window, 62, "正在复制和替换程序文件", brisvane::PROGRESS_HINT);

  HWND handle = reinterpret_cast<HWND>(window->handle);
  PostMessageW(handle, WM_CLOSE, 0, 0);
  PostMessageW(handle, WM_SYSCOMMAND, SC_CLOSE, 0);  // the task bar's "Close window"
  brisvane::request_progress_window_close(*window);
  service_window(SETTLE_MS, nullptr);

  std::optional<brisvane::ProgressWindowFacts> facts = brisvane::describe_progress_window(*window);
  RECT rect{};
  if (!facts || !GetWindowRect(handle, &rect)) return fail("the window is gone after the close requests");
  std::string report = "rect " + std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
                       std::to_string(rect.right) + " " + std::to_string(rect.bottom) + "\n" + "size " +
                       std::to_string(facts->width) + " " + std::to_string(facts->height) + "\n" + "open " +
                       (facts->visible ? "1" : "0") + "\n";
  if (!write_whole_file(ready_file, report)) return fail("could not write the ready file");

  bool done = service_window(DONE_WAIT_MS, done_file.c_str());
  brisvane::close_progress_window(window);
  return done ? 0 : fail("no done file within 60 s");
}
