// Sizes, positions and the paint layout of the progress window, in pixels for a given DPI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

// Lengths of the layout are given at this DPI; lower DPIs are treated as this one.
inline constexpr std::uint32_t PROGRESS_BASE_DPI = 96;

struct PixelSize {
  int width = 0;
  int height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// `length` (at 96 DPI) in pixels at `dpi`: length × dpi / 96 in 32-bit arithmetic, truncated
// toward zero, with dpi raised to 96 when it is lower.
int scale_for_dpi(int length, std::uint32_t dpi);

// The window's outer size for the system DPI: 520 × 190 at 96 DPI and below.
PixelSize progress_window_size(std::uint32_t system_dpi);

// Where a window `window_length` long starts so that it is centred on a screen `screen_length`
// long, truncated toward zero (negative when the window is larger than the screen).
int centred_offset(int screen_length, int window_length);

// Right edge of the bar's fill on a track from `track_left` to `track_right`:
// track_left + width × percent / 100, truncated toward zero, never left of the track.
int bar_fill_right(int track_left, int track_right, std::uint8_t percent);

// The texts a paint step may draw; None fills the step's rectangle with its colour instead.
enum class ProgressText { None, Title, Headline, Percent, Detail };

// One step of painting the client area, in the order the steps are to be painted.
struct ProgressPaintStep {
  ProgressText text = ProgressText::None;
  PixelRect rect;
  std::uint32_t colour = 0;  // 0xRRGGBB: the fill, or the text's colour
  // Text steps only: the font's character height in pixels (already scaled) and weight, and
  // the placement within the rectangle (always one line, vertically centred).
  int font_height = 0;
  int font_weight = 0;
  bool align_right = false;
  bool end_ellipsis = false;

  friend bool operator==(const ProgressPaintStep&, const ProgressPaintStep&) = default;
};

// Every step of one paint of a client area `client_width` × `client_height` at `dpi` showing
// `percent`: background, accent stripe, title, headline, percent text, bar track, the bar's
// fill (left out when percent is 0) and detail.
std::vector<ProgressPaintStep> progress_paint_steps(int client_width, int client_height, std::uint32_t dpi,
                                                    std::uint8_t percent);

// The window's title, also its caption.
inline constexpr std::string_view PROGRESS_TITLE = "Brisvane Windows 更新";

// The percent text: the number in decimal without leading zeros, then "%".
std::string progress_percent_text(std::uint8_t percent);

}  // namespace brisvane
