// The progress window: its DPI scaling and paint layout, and the real window where there is one.
#include <gtest/gtest.h>

#include "records/update_result.h"
#include "support/test_support.h"
#include "ui/progress_geometry.h"
#include "ui/progress_window.h"
#include "ui/progress_window_probe.h"
#include "ui/stage_report.h"

namespace brisvane {
namespace {

TEST(ProgressGeometryTest, ScalesTheWindowWithTheSystemDpi) {
  struct Case {
    std::uint32_t dpi;
    PixelSize expected;
  } cases[] = {
      {0, {520, 190}}, {72, {520, 190}}, {96, {520, 190}}, {120, {650, 237}}, {144, {780, 285}}, {192, {1040, 380}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(progress_window_size(c.dpi), c.expected);
  }
}

TEST(ProgressGeometryTest, CentresOnTheScreenTruncatingTowardZero) {
  struct Case {
    int screen;
    int window;
    int expected;
  } cases[] = {
      {1280, 520, 380}, {1281, 520, 380}, {500, 520, -10}, {519, 520, 0}, {517, 520, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.screen) + " " + std::to_string(c.window));
    EXPECT_EQ(centred_offset(c.screen, c.window), c.expected);
  }
}

// The bar's fill, as painted for a whole client area.
TEST(ProgressGeometryTest, FillsTheBarInProportion) {
  struct Case {
    const char* name;
    int width;
    std::uint32_t dpi;
    std::uint8_t percent;
    std::optional<PixelRect> expected_fill;
  } cases[] = {
      {"62 on a 456 px track: 282 px", 520, 96, 62, PixelRect{32, 104, 314, 112}},
      {"0: no fill", 520, 96, 0, std::nullopt},
      {"1: truncated", 520, 96, 1, PixelRect{32, 104, 36, 112}},
      {"100: the whole track", 520, 96, 100, PixelRect{32, 104, 488, 112}},
      {"62 at 144 DPI", 780, 144, 62, PixelRect{48, 156, 472, 168}},
      {"client narrower than the margins", 40, 96, 50, PixelRect{32, 104, 32, 112}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PixelRect> fill;
    for (const ProgressPaintStep& step : progress_paint_steps(c.width, 190, c.dpi, c.percent)) {
      if (step.text == ProgressText::None && step.colour == 0x14B8A6) fill = step.rect;
    }
    EXPECT_EQ(fill, c.expected_fill);
  }
}

// 120 DPI scales by 1.25, so every length that does not scale to a whole pixel shows whether
// it is truncated, and every "W − n" whether n is scaled before it is subtracted.
TEST(ProgressGeometryTest, LaysOutEveryElementInPaintOrder) {
  using T = ProgressText;
  const std::vector<ProgressPaintStep> expected = {
      {T::None, {0, 0, 650, 237}, 0xF8FAFC, 0, 0, false, false},
      {T::None, {0, 0, 7, 237}, 0x0F766E, 0, 0, false, false},
      {T::Title, {40, 31, 610, 65}, 0x0F172A, 23, 600, false, false},
      {T::Headline, {40, 76, 500, 107}, 0x475569, 17, 400, false, true},
      {T::Percent, {519, 76, 610, 107}, 0x0F766E, 18, 600, true, false},
      {T::None, {40, 130, 610, 140}, 0xE2E8F0, 0, 0, false, false},
      {T::None, {40, 130, 325, 140}, 0x14B8A6, 0, 0, false, false},
      {T::Detail, {40, 165, 610, 197}, 0x64748B, 15, 400, false, true},
  };
  EXPECT_EQ(progress_paint_steps(650, 237, 120, 50), expected);
}

TEST(ProgressGeometryTest, WritesThePercentWithoutLeadingZeros) {
  EXPECT_EQ(progress_percent_text(0), "0%");
  EXPECT_EQ(progress_percent_text(7), "7%");
  EXPECT_EQ(progress_percent_text(100), "100%");
}

// Opens the real window where the platform has one (Windows, and Wine under Xvfb); elsewhere
// checks that no window is made and that the calls around it do nothing.
TEST(ProgressWindowTest, ShowsProgressIgnoresCloseRequestsAndCloses) {
  testing::TempDir state_root;
  testing::ScopedStateRoot state(state_root.path());
  std::optional<ProgressWindow> window = open_progress_window();
  if (!progress_window_supported()) {
    EXPECT_FALSE(window);
    pump_progress_window();
    close_progress_window(window);
    return;
  }
  ASSERT_TRUE(window);
  auto facts = describe_progress_window(*window);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->class_name, "BrisvaneUpdateProgress");
  EXPECT_EQ(facts->caption, "Brisvane Windows 更新");
  EXPECT_TRUE(facts->visible);
  EXPECT_TRUE(facts->topmost);
  EXPECT_TRUE(facts->popup);
  EXPECT_EQ(facts->width, 520);  // the test display runs at 96 DPI
  EXPECT_EQ(facts->height, 190);
  ProgressState opened = progress_state();
  EXPECT_EQ(opened.headline, "正在准备更新");
  EXPECT_EQ(opened.detail, PROGRESS_HINT);
  EXPECT_EQ(opened.percent, 0);

  report_stage(window, "1-1", UpdateStage::APPLYING, "正在替换文件", "2.0.0", std::nullopt);
  EXPECT_EQ(progress_state().percent, 62);
  EXPECT_EQ(progress_state().headline, "正在替换文件");
  // "success" is written to the record only; the window keeps the previous stage until it closes.
  report_stage(window, "1-1", UpdateStage::SUCCESS, "更新完成", "2.0.0", std::nullopt);
  EXPECT_EQ(progress_state().percent, 62);
  EXPECT_EQ(progress_state().headline, "正在替换文件");
  EXPECT_NE(testing::read_text(state.result_path()).find("更新完成"), std::string::npos);

  request_progress_window_close(*window);
  pump_progress_window();
  facts = describe_progress_window(*window);
  ASSERT_TRUE(facts) << "a close request destroyed the window";
  EXPECT_TRUE(facts->visible);

  close_progress_window(window);
  EXPECT_FALSE(describe_progress_window(*window));
  pump_progress_window();  // no window open: nothing happens

  // A later run in the same process gets a window again, with the initial state.
  std::optional<ProgressWindow> again = open_progress_window();
  ASSERT_TRUE(again);
  EXPECT_EQ(progress_state().percent, 0);
  close_progress_window(again);
}

}  // namespace
}  // namespace brisvane
