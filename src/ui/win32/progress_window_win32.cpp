// The Win32 progress window: a borderless topmost popup painted from the shared ProgressState.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/win32/wide_text.h"
#include "ui/progress_geometry.h"
#include "ui/progress_observer.h"
#include "ui/progress_window.h"
#include "ui/progress_window_probe.h"

namespace brisvane {

namespace {

constexpr wchar_t CLASS_NAME[] = L"BrisvaneUpdateProgress";
constexpr wchar_t FONT_FACE[] = L"Microsoft YaHei UI";
// The system marks a window as not responding after about five seconds without message
// processing; pumping at most this often keeps it well inside that at almost no cost.
constexpr ULONGLONG PUMP_INTERVAL_MS = 50;

std::mutex state_mutex;
ProgressState state;  // guarded by state_mutex

// The open window and the thread that owns it, for pump_progress_window, which callers reach
// without the window at hand. Only the owning thread processes the window's messages.
std::atomic<HWND> open_window{nullptr};
std::atomic<DWORD> window_thread{0};
ULONGLONG last_pump = 0;  // owning thread only
bool class_registered = false;  // owning thread only

// The DPI functions exist from Windows 10 1607 / 1703 on; looked up at run time so that the
// agent still starts (with 96 DPI metrics) on a system without them.
template <typename Function>
Function user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

void set_per_monitor_dpi_awareness() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto set_context = user32_function<SetContext>("SetProcessDpiAwarenessContext")) {
    set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // fails when already set: ignored
  }
}

std::uint32_t system_dpi() {
  using GetSystemDpi = UINT(WINAPI*)();
  auto get_dpi = user32_function<GetSystemDpi>("GetDpiForSystem");
  return get_dpi != nullptr ? get_dpi() : PROGRESS_BASE_DPI;
}

std::uint32_t window_dpi(HWND window) {
  using GetWindowDpi = UINT(WINAPI*)(HWND);
  auto get_dpi = user32_function<GetWindowDpi>("GetDpiForWindow");
  return get_dpi != nullptr ? get_dpi(window) : PROGRESS_BASE_DPI;
}

COLORREF to_colorref(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

RECT to_rect(const PixelRect& rect) { return RECT{rect.left, rect.top, rect.right, rect.bottom}; }

void process_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  last_pump = GetTickCount64();
}

void fill_rect(HDC dc, const PixelRect& rect, std::uint32_t colour) {
  HBRUSH brush = CreateSolidBrush(to_colorref(colour));
  if (brush == nullptr) return;
  RECT area = to_rect(rect);
  FillRect(dc, &area, brush);
  DeleteObject(brush);
}

void draw_text(HDC dc, const ProgressPaintStep& step, const std::wstring& text) {
  HFONT font = CreateFontW(-step.font_height, 0, 0, 0, step.font_weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, FONT_FACE);
  HGDIOBJ previous = font != nullptr ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, to_colorref(step.colour));
  UINT format = DT_SINGLELINE | DT_VCENTER;
  if (step.align_right) format |= DT_RIGHT;
  if (step.end_ellipsis) format |= DT_END_ELLIPSIS;
  RECT area = to_rect(step.rect);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, format);
  if (previous != nullptr) SelectObject(dc, previous);
  if (font != nullptr) DeleteObject(font);
}

void paint(HWND window) {
  PAINTSTRUCT paint_info;
  HDC dc = BeginPaint(window, &paint_info);
  if (dc == nullptr) return;
  RECT client{};
  GetClientRect(window, &client);
  std::uint32_t dpi = window_dpi(window);
  ProgressState shown = progress_state();

  const std::wstring title = win32::to_wide(PROGRESS_TITLE);
  const std::wstring headline = win32::to_wide(shown.headline);
  const std::wstring percent = win32::to_wide(progress_percent_text(shown.percent));
  const std::wstring detail = win32::to_wide(shown.detail);
  SetBkMode(dc, TRANSPARENT);
  for (const ProgressPaintStep& step :
       progress_paint_steps(client.right - client.left, client.bottom - client.top, dpi, shown.percent)) {
    switch (step.text) {
      case ProgressText::None: fill_rect(dc, step.rect, step.colour); break;
      case ProgressText::Title: draw_text(dc, step, title); break;
      case ProgressText::Headline: draw_text(dc, step, headline); break;
      case ProgressText::Percent: draw_text(dc, step, percent); break;
      case ProgressText::Detail: draw_text(dc, step, detail); break;
    }
  }
  EndPaint(window, &paint_info);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_CLOSE:
      return 0;  // the user cannot close the window; the agent closes it at the end of the run
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND to_hwnd(const ProgressWindow& window) { return reinterpret_cast<HWND>(window.handle); }

}  // namespace

ProgressState progress_state() {
  std::lock_guard lock(state_mutex);
  return state;
}

std::optional<ProgressWindow> open_progress_window() {
  set_per_monitor_dpi_awareness();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
  if (instance == nullptr || cursor == nullptr) return std::nullopt;
  // The class stays registered for the life of the process, so a later window (a second run
  // in the same process) uses it again instead of failing to register it twice.
  if (!class_registered) {
    WNDCLASSW window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = cursor;
    window_class.lpszClassName = CLASS_NAME;
    if (RegisterClassW(&window_class) == 0) return std::nullopt;
    class_registered = true;
  }

  PixelSize size = progress_window_size(system_dpi());
  int x = centred_offset(GetSystemMetrics(SM_CXSCREEN), size.width);
  int y = centred_offset(GetSystemMetrics(SM_CYSCREEN), size.height);
  {
    std::lock_guard lock(state_mutex);
    state = ProgressState{};
  }
  const std::wstring caption = win32::to_wide(PROGRESS_TITLE);
  HWND window = CreateWindowExW(WS_EX_TOPMOST, CLASS_NAME, caption.c_str(), WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN,
                                x, y, size.width, size.height, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return std::nullopt;
  ShowWindow(window, SW_SHOW);
  window_thread = GetCurrentThreadId();
  open_window = window;
  process_messages();
  return ProgressWindow{reinterpret_cast<std::uintptr_t>(window)};
}

void show_progress(const ProgressWindow& window, std::uint8_t percent, std::string_view headline,
                   std::string_view detail) {
  if (observe_progress(percent, headline, detail)) return;
  {
    std::lock_guard lock(state_mutex);
    state.percent = percent;
    state.headline = std::string(headline);
    state.detail = std::string(detail);
  }
  InvalidateRect(to_hwnd(window), nullptr, TRUE);
  process_messages();
}

void pump_progress_window() {
  if (open_window.load() == nullptr || window_thread.load() != GetCurrentThreadId()) return;
  if (GetTickCount64() - last_pump < PUMP_INTERVAL_MS) return;
  process_messages();
}

void close_progress_window(const std::optional<ProgressWindow>& window) {
  if (!window) return;
  HWND handle = to_hwnd(*window);
  DestroyWindow(handle);
  HWND expected = handle;
  open_window.compare_exchange_strong(expected, nullptr);
}

bool progress_window_supported() { return true; }

std::optional<ProgressWindowFacts> describe_progress_window(const ProgressWindow& window) {
  HWND handle = to_hwnd(window);
  if (!IsWindow(handle)) return std::nullopt;
  ProgressWindowFacts facts;
  wchar_t class_name[256] = {};
  int class_length = GetClassNameW(handle, class_name, 256);
  facts.class_name = win32::from_wide(std::wstring_view(class_name, class_length > 0 ? class_length : 0));
  wchar_t caption[256] = {};
  int caption_length = GetWindowTextW(handle, caption, 256);
  facts.caption = win32::from_wide(std::wstring_view(caption, caption_length > 0 ? caption_length : 0));
  facts.visible = IsWindowVisible(handle) != FALSE;
  facts.topmost = (GetWindowLongPtrW(handle, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  facts.popup = (GetWindowLongPtrW(handle, GWL_STYLE) & WS_POPUP) != 0;
  RECT outer{};
  if (GetWindowRect(handle, &outer)) {
    facts.width = outer.right - outer.left;
    facts.height = outer.bottom - outer.top;
  }
  return facts;
}

void request_progress_window_close(const ProgressWindow& window) {
  SendMessageW(to_hwnd(window), WM_CLOSE, 0, 0);
}

}  // namespace brisvane
