// Sizes, positions and the paint layout of the progress window, in pixels for a given DPI.
#include "ui/progress_geometry.h"

#include <algorithm>

namespace brisvane {

namespace {

// Colours of the window, 0xRRGGBB.
constexpr std::uint32_t BACKGROUND_COLOUR = 0xF8FAFC;
constexpr std::uint32_t ACCENT_COLOUR = 0x0F766E;
constexpr std::uint32_t TITLE_COLOUR = 0x0F172A;
constexpr std::uint32_t HEADLINE_COLOUR = 0x475569;
constexpr std::uint32_t PERCENT_COLOUR = 0x0F766E;
constexpr std::uint32_t TRACK_COLOUR = 0xE2E8F0;
constexpr std::uint32_t FILL_COLOUR = 0x14B8A6;
constexpr std::uint32_t DETAIL_COLOUR = 0x64748B;

constexpr int FONT_REGULAR = 400;
constexpr int FONT_SEMIBOLD = 600;

}  // namespace

// A DPI below the base, 0 included, counts as the base, so lengths never shrink. Multiplying
// before dividing keeps fractional scales: at one and a half times the base, 25 becomes 37, the
// half being dropped.
int scale_for_dpi(int length, std::uint32_t dpi) {
  auto effective = static_cast<std::int32_t>(std::max(dpi, PROGRESS_BASE_DPI));
  return length * effective / static_cast<std::int32_t>(PROGRESS_BASE_DPI);
}

PixelSize progress_window_size(std::uint32_t system_dpi) {
  return PixelSize{scale_for_dpi(520, system_dpi), scale_for_dpi(190, system_dpi)};
}

// Negative when the window is longer than the screen, so it overhangs both ends equally: 800 and
// 1040 give -120.
int centred_offset(int screen_length, int window_length) { return (screen_length - window_length) / 2; }

// Multiplies first, since percent / 100 alone would be 0 below 100. A track from 32 to 488 at 37
// percent ends at 32 + 168 = 200. The max keeps the edge from falling left of the track when a
// narrow client area puts track_right before track_left.
int bar_fill_right(int track_left, int track_right, std::uint8_t percent) {
  return std::max(track_left, track_left + (track_right - track_left) * percent / 100);
}

// The steps are in paint order, since later ones cover earlier ones: background first, the bar's
// fill after its track. The client size is already in pixels; only the fixed lengths are scaled.
std::vector<ProgressPaintStep> progress_paint_steps(int client_width, int client_height, std::uint32_t dpi,
                                                    std::uint8_t percent) {
  auto s = [dpi](int length) { return scale_for_dpi(length, dpi); };
  const int w = client_width;
  const int h = client_height;
  auto fill = [](PixelRect rect, std::uint32_t colour) {
    return ProgressPaintStep{ProgressText::None, rect, colour, 0, 0, false, false};
  };
  auto text = [&s](ProgressText which, PixelRect rect, std::uint32_t colour, int size, int weight,
                   bool align_right, bool end_ellipsis) {
    return ProgressPaintStep{which, rect, colour, s(size), weight, align_right, end_ellipsis};
  };

  const PixelRect track{s(32), s(104), w - s(32), s(112)};
  std::vector<ProgressPaintStep> steps;
  steps.push_back(fill({0, 0, w, h}, BACKGROUND_COLOUR));
  steps.push_back(fill({0, 0, s(6), h}, ACCENT_COLOUR));
  steps.push_back(text(ProgressText::Title, {s(32), s(25), w - s(32), s(52)}, TITLE_COLOUR, 19, FONT_SEMIBOLD,
                       false, false));
  // Stops 15 unscaled units short of the percent's rectangle, so a long headline is cut with an
  // ellipsis and never runs into the number.
  steps.push_back(text(ProgressText::Headline, {s(32), s(61), w - s(120), s(86)}, HEADLINE_COLOUR, 14,
                       FONT_REGULAR, false, true));
  steps.push_back(text(ProgressText::Percent, {w - s(105), s(61), w - s(32), s(86)}, PERCENT_COLOUR, 15,
                       FONT_SEMIBOLD, true, false));
  steps.push_back(fill(track, TRACK_COLOUR));
  // At 0 the fill would have no width, so its step is left out and the list is one shorter.
  if (percent > 0) {
    steps.push_back(fill({track.left, track.top, bar_fill_right(track.left, track.right, percent), track.bottom},
                         FILL_COLOUR));
  }
  steps.push_back(text(ProgressText::Detail, {s(32), s(132), w - s(32), s(158)}, DETAIL_COLOUR, 12, FONT_REGULAR,
                       false, true));
  return steps;
}

std::string progress_percent_text(std::uint8_t percent) { return std::to_string(percent) + "%"; }

}  // namespace brisvane
