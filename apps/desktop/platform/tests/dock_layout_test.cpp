/*
 * Checks how dock struts become rectangles and how those rectangles shape the work areas and
 * taskbar list of a layout. The strut tests feed raw property values to dock_strut; the layout
 * tests pass ready-made struts to layout_from_docks, so a failure points to one stage. Screens are
 * 1920 by 1080 throughout, and expected rectangles have exclusive right and bottom sides.
 */
#include "platform/dock_layout.h"

#include <gtest/gtest.h>

namespace quillora::platform {
namespace {

MonitorInfo monitor(std::string name, Rect r, bool primary = false) {
  MonitorInfo m;
  m.name = std::move(name);
  // Work starts as the whole monitor, so any cut seen in a result was made by layout_from_docks.
  m.monitor = m.work = r;
  m.primary = primary;
  return m;
}

// The values are ordered left, right, top, bottom, followed in the twelve-value form by a start
// and end pair for each side. No expected value means that no strut is reported.
struct StrutCase {
  const char* what;
  std::vector<uint32_t> values;
  std::optional<DockStrut> expected;
};

TEST(DockStrut, TheLargestReservedSideOfEitherForm) {
  // Ends are inclusive in the input and exclusive in the result: a bottom strut of 40 ending at
  // 1919 becomes top 1080 - 40 = 1040 and right 1919 + 1 = 1920. The four-value form has no ranges
  // and spans the full side.
  const std::vector<StrutCase> cases = {
      {"bottom panel", {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919}, DockStrut{9, {0, 1040, 1920, 1080}, TaskbarEdge::Bottom}},
      {"48x1040 on the left", {48, 0, 0, 0, 0, 1039, 0, 0, 0, 0, 0, 0}, DockStrut{9, {0, 0, 48, 1040}, TaskbarEdge::Left}},
      {"right dock on half the height", {0, 64, 0, 0, 0, 0, 540, 1079, 0, 0, 0, 0},
       DockStrut{9, {1856, 540, 1920, 1080}, TaskbarEdge::Right}},
      {"top bar, older form", {0, 0, 28, 0}, DockStrut{9, {0, 0, 1920, 28}, TaskbarEdge::Top}},
      {"two sides: the larger", {0, 0, 28, 40, 0, 0, 0, 0, 0, 1919, 0, 1919},
       DockStrut{9, {0, 1040, 1920, 1080}, TaskbarEdge::Bottom}},
      {"all zero", std::vector<uint32_t>(12, 0), std::nullopt},
      {"too short", {0, 0, 40}, std::nullopt},
      {"huge values stay in range", {0xFFFFFFFFu, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0},
       DockStrut{9, {0, 0, INT32_MAX, INT32_MAX}, TaskbarEdge::Left}},
  };
  // The 9 is an arbitrary window id that has to come back unchanged in the strut.
  for (const auto& c : cases) EXPECT_EQ(dock_strut(9, c.values, 1920, 1080), c.expected) << c.what;
}

TEST(LayoutFromDocks, DocksCutTheMonitorsTheyCrossAndAreTaskbars) {
  const auto left = monitor("LEFT", {0, 0, 960, 1080});
  const auto right = monitor("RIGHT", {960, 0, 1920, 1080}, true);
  // The dock on the non-primary monitor is listed first, so the primary-first order checked below
  // cannot come from the input order.
  const std::vector<DockStrut> docks = {
      {1, {0, 1040, 960, 1080}, TaskbarEdge::Bottom},
      {2, {960, 0, 1920, 30}, TaskbarEdge::Top},
  };
  // The one-pixel work area is a decoy: applying it would shrink the monitors visibly.
  auto layout = layout_from_docks({left, right}, docks, Rect{0, 0, 1, 1}, 1920, 1080);
  ASSERT_EQ(layout.monitors.size(), 2u);
  EXPECT_EQ(layout.monitors[0].work, (Rect{0, 0, 960, 1040}));
  EXPECT_EQ(layout.monitors[1].work, (Rect{960, 30, 1920, 1080})) << "the work-area rectangle is not used with docks";
  ASSERT_EQ(layout.taskbars.size(), 2u);
  // The primary monitor's taskbar first.
  EXPECT_EQ(layout.taskbars[0], (TaskbarPlacement{"RIGHT", false, TaskbarEdge::Top}));
  EXPECT_EQ(layout.taskbars[1], (TaskbarPlacement{"LEFT", false, TaskbarEdge::Bottom}));
}

TEST(LayoutFromDocks, WithoutDocksTheWorkAreaCutsAndNamesTheSide) {
  const auto whole = monitor("screen", {0, 0, 1920, 1080}, true);
  // An empty edge means that no taskbar is expected, either because nothing is cut off or because
  // the work area was rejected.
  struct Case {
    Rect workarea;
    Rect work;
    std::optional<TaskbarEdge> edge;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1040}, {0, 0, 1920, 1040}, TaskbarEdge::Bottom},
      {{48, 0, 1920, 1080}, {48, 0, 1920, 1080}, TaskbarEdge::Left},
      {{0, 0, 1872, 1080}, {0, 0, 1872, 1080}, TaskbarEdge::Right},
      {{0, 28, 1920, 1080}, {0, 28, 1920, 1080}, TaskbarEdge::Top},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, std::nullopt},
      // A work area off the screen is no work area; one reaching past it is clipped.
      {{5000, 5000, 5100, 5100}, {0, 0, 1920, 1080}, std::nullopt},
      {{-100, 0, 1920, 1040}, {0, 0, 1920, 1040}, TaskbarEdge::Bottom},
  };
  for (const auto& c : cases) {
    auto layout = layout_from_docks({whole}, {}, c.workarea, 1920, 1080);
    EXPECT_EQ(layout.monitors[0].work, c.work);
    if (!c.edge) {
      EXPECT_TRUE(layout.taskbars.empty());
    } else {
      // Stops the test before the element access below if the list is empty.
      ASSERT_EQ(layout.taskbars.size(), 1u);
      EXPECT_EQ(layout.taskbars[0].edge, *c.edge);
      EXPECT_FALSE(layout.taskbars[0].auto_hidden);
    }
  }
  // With neither docks nor a work area the monitor keeps its full rectangle.
  auto none = layout_from_docks({whole}, {}, std::nullopt, 1920, 1080);
  EXPECT_EQ(none.monitors[0].work, whole.monitor);
  EXPECT_TRUE(none.taskbars.empty());
  // A dock with no monitor to sit on yields no taskbar.
  EXPECT_TRUE(layout_from_docks({}, {{1, {0, 1040, 1920, 1080}, TaskbarEdge::Bottom}}, std::nullopt, 1920, 1080)
                  .taskbars.empty());
}

TEST(LayoutFromDocks, AtMostOneAndThirtyTwoMoreTaskbars) {
  std::vector<DockStrut> docks;
  // Forty identical docks exceed the limit of 1 + 32 = 33 taskbars. Their ids start at 1.
  for (uint64_t i = 0; i < 40; ++i) docks.push_back({i + 1, {0, 1070, 1920, 1080}, TaskbarEdge::Bottom});
  auto layout = layout_from_docks({monitor("screen", {0, 0, 1920, 1080}, true)}, docks, std::nullopt, 1920, 1080);
  EXPECT_EQ(layout.taskbars.size(), 1 + kMaxSecondaryTaskbars);
  // Overlapping bands are not added up: forty docks of 10 pixels on the same strip cut 10 pixels,
  // not 400.
  EXPECT_EQ(layout.monitors[0].work, (Rect{0, 0, 1920, 1070})) << "every dock still reserves its band";
}

}  // namespace
}  // namespace quillora::platform
