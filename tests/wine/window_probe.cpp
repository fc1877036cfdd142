// Watches whether the agent's progress window keeps answering its messages through a whole run.
//
// Usage: window_probe.exe RESULT_FILE LIMIT_MS
//   Waits up to 120 s for a window of the class "BrisvaneUpdateProgress", then sends it WM_NULL
//   through SendMessageTimeoutW every 100 ms until the window is gone, timing how long each
//   message waits for its answer. Each wait counts for the stage that the outcome record
//   RESULT_FILE (the agent's last-result.json) named when the message was sent. Prints the
//   longest wait of each stage in the order the stages came, then the longest of all.
//   Exits 0 when every wait stayed below LIMIT_MS, 1 when one reached it, 2 on any other
//   failure (no window, bad arguments), with a line on stderr.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"BrisvaneUpdateProgress";
constexpr ULONGLONG WINDOW_WAIT_MS = 120000;
constexpr ULONGLONG SEND_INTERVAL_MS = 100;
// Long enough to see how long a window really stays silent; a window that stays silent longer
// has failed in any case.
constexpr UINT ANSWER_TIMEOUT_MS = 60000;
// The longest run the probe follows; the shipped agent gives up long before.
constexpr ULONGLONG RUN_LIMIT_MS = 900000;
// The record is a few hundred bytes; more is not read.
constexpr DWORD RECORD_READ_LIMIT = 65536;

void write_to(DWORD stream, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int fail(const std::string& message) {
  write_to(STD_ERROR_HANDLE, "window_probe: " + message + "\n");
  return 2;
}

// The text of a string member `key` of the outcome record, without unescaping (the agent writes
// its stage words and messages as plain UTF-8); empty when it is not there.
std::string member(const std::string& record, const std::string& key) {
  const std::string opening = "\"" + key + "\": \"";
  const std::size_t start = record.find(opening);
  if (start == std::string::npos) return {};
  const std::size_t from = start + opening.size();
  std::size_t end = from;
  while (end < record.size() && record[end] != '"') end += record[end] == '\\' ? 2 : 1;
  return record.substr(from, std::min(end, record.size()) - from);
}

// "status: message" of the record as it stands, or "(no record)" while there is none. The agent
// replaces the record by a rename, so a read sees either the old or the new one.
std::string current_stage(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(no record)";
  std::string record(RECORD_READ_LIMIT, '\0');
  DWORD count = 0;
  const BOOL read = ReadFile(file, record.data(), RECORD_READ_LIMIT, &count, nullptr);
  CloseHandle(file);
  if (!read) return "(no record)";
  record.resize(count);
  const std::string status = member(record, "status");
  if (status.empty()) return "(no record)";
  return status + ": " + member(record, "message");
}

struct StageWait {
  std::string stage;
  ULONGLONG longest_ms = 0;
  std::uint64_t messages = 0;
};

StageWait& stage_entry(std::vector<StageWait>& stages, const std::string& stage) {
  for (StageWait& entry : stages) {
    if (entry.stage == stage) return entry;
  }
  stages.push_back(StageWait{stage});
  return stages.back();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return fail("usage: window_probe.exe RESULT_FILE LIMIT_MS");
  const std::wstring result_file = argv[1];
  wchar_t* end = nullptr;
  const unsigned long long limit_ms = std::wcstoull(argv[2], &end, 10);
  if (end == argv[2] || *end != L'\0' || limit_ms == 0) return fail("LIMIT_MS must be a positive number");

  const ULONGLONG started = GetTickCount64();
  HWND window = nullptr;
  while ((window = FindWindowW(WINDOW_CLASS, nullptr)) == nullptr) {
    if (GetTickCount64() - started >= WINDOW_WAIT_MS) return fail("no progress window appeared within 120 s");
    Sleep(10);
  }

  std::vector<StageWait> stages;
  ULONGLONG longest_ms = 0;
  std::string longest_stage;
  const ULONGLONG watched = GetTickCount64();
  for (;;) {
    if (GetTickCount64() - watched >= RUN_LIMIT_MS) return fail("the window was still open after 900 s");
    const std::string stage = current_stage(result_file);
    const ULONGLONG sent = GetTickCount64();
    DWORD_PTR answer = 0;
    const LRESULT answered =
        SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, ANSWER_TIMEOUT_MS, &answer);
    const ULONGLONG waited = GetTickCount64() - sent;
    if (answered == 0 && !IsWindow(window)) break;  // closed at the end of the run
    StageWait& entry = stage_entry(stages, stage);
    entry.messages += 1;
    if (waited > entry.longest_ms) entry.longest_ms = waited;
    if (waited > longest_ms) {
      longest_ms = waited;
      longest_stage = stage;
    }
    const ULONGLONG next = sent + SEND_INTERVAL_MS;
    const ULONGLONG now = GetTickCount64();
    if (next > now) Sleep(static_cast<DWORD>(next - now));
  }

  std::string report;
  for (const StageWait& entry : stages) {
    report += "window_probe: " + entry.stage + ": longest wait " + std::to_string(entry.longest_ms) + " ms over " +
              std::to_string(entry.messages) + " messages\n";
  }
  report += "window_probe: longest unanswered wait " + std::to_string(longest_ms) + " ms (" +
            (longest_stage.empty() ? std::string("no message answered") : longest_stage) + ")\n";
  write_to(STD_OUTPUT_HANDLE, report);
  if (stages.empty()) return fail("the window closed before the first message");
  return longest_ms >= limit_ms ? 1 : 0;
}
