// The small progress window shown while an update runs, and the state it paints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// The detail line of every stage update.
inline constexpr std::string_view PROGRESS_HINT = "请保持电脑开机，更新完成后会自动启动软件";

// The handle of an open progress window. An empty std::optional<ProgressWindow> stands for
// "no window" (it could not be created, or the platform has no interactive desktop).
struct ProgressWindow {
  std::uintptr_t handle = 0;
};

// What the window shows: one per process, kept from the window's opening on (never reset
// afterwards), read by the painting under a lock.
struct ProgressState {
  std::string headline = "正在准备更新";
  std::string detail = std::string(PROGRESS_HINT);
  std::uint8_t percent = 0;
};

// A copy of the current state (the initial values until a window has been opened and updated).
ProgressState progress_state();

// Creates, shows and services the window; nothing on any failure (never an error). On Linux
// there is no window: always nothing.
std::optional<ProgressWindow> open_progress_window();

// Replaces the window's headline, detail and percent, repaints it and processes its pending
// messages. Only called with an open window.
void show_progress(const ProgressWindow& window, std::uint8_t percent, std::string_view headline,
                   std::string_view detail);

// Processes the pending messages of the open window, so that the system never marks it as
// not responding while a long step (a wait, a copy, an extraction) runs. Cheap enough to call
// for every MiB copied: it does nothing when no window is open, when called from another
// thread than the window's, or when the last processing was less than 50 ms ago.
void pump_progress_window();

// Destroys the window; does nothing for none. Failures are ignored.
void close_progress_window(const std::optional<ProgressWindow>& window);

}  // namespace brisvane
