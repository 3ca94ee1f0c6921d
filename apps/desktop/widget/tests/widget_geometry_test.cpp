#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "widget/widget_geometry.h"

namespace quillora::widget {
namespace {

// A display of w × h at (x, y) whose work area leaves `dock` pixels at the bottom.
MonitorInfo display(std::string name, int32_t x, int32_t y, int32_t w, int32_t h, double scale = 1.0,
                    bool primary = false, int32_t dock = 40) {
  MonitorInfo m;
  m.name = std::move(name);
  m.monitor = {x, y, x + w, y + h};
  m.work = {x, y, x + w, y + h - dock};
  m.scale = scale;
  m.dpi = uint32_t(std::lround(scale * 96));
  m.primary = primary;
  return m;
}

ScreenLayout one_display(double scale = 1.0) { return {{display("DP-1", 0, 0, 1920, 1080, scale, true)}, {}}; }

Placement place(const ScreenLayout& layout, Point anchor, bool open = false, bool live = false,
                WidgetSize size = WidgetSize::M, bool locked = false) {
  return compute_placement(layout, GeometryInput{anchor, size, locked, open, live});
}

TEST(WidgetGeometry, SizesAndRounding) {
  EXPECT_EQ(widget_dips(WidgetSize::S).disc, 32);
  EXPECT_EQ(widget_dips(WidgetSize::M).pill, 222);
  EXPECT_EQ(widget_dips(WidgetSize::L).live_pill, 498);
  EXPECT_EQ(round_half_away(2.5), 3);
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_EQ(to_i32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(to_i32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(to_i32(-1e12), std::numeric_limits<int32_t>::min());
}

TEST(WidgetGeometry, ThePillOpensToTheSideWithMoreRoom) {
  const auto layout = one_display();
  // Near the right edge: to the left, the window's right edge at the disc's.
  const Placement right = place(layout, {1858, 978});
  EXPECT_TRUE(right.expand_left);
  EXPECT_EQ(right.width, 422);  // as wide as the live pill
  EXPECT_EQ(right.height, 38);
  EXPECT_EQ(right.x, 1858 + 38 - 422);
  EXPECT_EQ(right.disc_left, 422 - 38);
  EXPECT_EQ(right.y, 978);
  // At the exact middle (equal room on both sides): to the right.
  const Placement middle = place(layout, {941, 500});
  EXPECT_FALSE(middle.expand_left);
  EXPECT_EQ(middle.x, 941);
  EXPECT_EQ(middle.disc_left, 0);
  // One pixel right of the middle: to the left.
  EXPECT_TRUE(place(layout, {942, 500}).expand_left);
}

TEST(WidgetGeometry, ANarrowWorkAreaMakesTheWindowExactlyAsWide) {
  ScreenLayout layout{{display("narrow", 0, 0, 300, 400)}, {}};
  const Placement p = place(layout, {100, 100});
  EXPECT_EQ(p.width, 300);
  EXPECT_GE(p.x, 0);
  EXPECT_LE(p.x + p.width, 300);
}

TEST(WidgetGeometry, ScaleAppliesToEveryDimension) {
  const Placement p = place(one_display(1.5), {100, 100}, /*open=*/true);
  EXPECT_EQ(p.disc_size, 57);  // round(1.5 × 38)
  EXPECT_EQ(p.height, 57);
  EXPECT_EQ(p.width, 633);  // round(1.5 × 422)
  EXPECT_EQ(p.region, (WindowRegion{0, 0, 333, 1, 57}));  // round(1.5 × 222)
}

TEST(WidgetGeometry, RegionsClosedOpenAndLive) {
  const auto layout = one_display();
  const Placement closed = place(layout, {1858, 978});
  EXPECT_FALSE(closed.expanded);
  EXPECT_EQ(closed.region, (WindowRegion{384, 0, 38, 0, 38}));  // the disc's ellipse
  const Placement open = place(layout, {1858, 978}, /*open=*/true);
  EXPECT_TRUE(open.expanded);
  EXPECT_EQ(open.region, (WindowRegion{422 - 222, 0, 222, 1, 38}));  // ends at the disc's right edge
  const Placement live = place(layout, {100, 978}, true, /*live=*/true);
  EXPECT_EQ(live.region, (WindowRegion{0, 0, 422, 1, 38}));
  // Requests are kept between the disc's height and the room on the pill's side.
  EXPECT_EQ(pill_region(open, 5).width, 38);
  EXPECT_EQ(pill_region(open, 5000).width, 422);
  EXPECT_EQ(pill_region(live, 5000).width, 422);
}

TEST(WidgetGeometry, NoDisplaysMeansTheFallbackAreaAndScaleOne) {
  const ScreenLayout none;
  EXPECT_EQ(work_area_at(none.monitors, 5, 5), (Area{0, 0, 1280, 720}));
  EXPECT_EQ(scale_at(none.monitors, 5, 5), 1.0);
  const Placement p = place(none, {5000, 5000});
  EXPECT_EQ(p.y, 720 - 38);
  EXPECT_EQ(p.x + p.disc_left, 1280 - 38);
  EXPECT_FALSE(default_corner(none.monitors, WidgetSize::M).has_value());
}

TEST(WidgetGeometry, APointBetweenDisplaysBelongsToTheNearerOne) {
  const std::vector<MonitorInfo> two = {display("A", 0, 0, 1000, 1000), display("B", 1100, 0, 1000, 1000)};
  struct Case {
    double x, y;
    const char* want;
  };
  for (const Case c : {Case{10, 10, "A"}, Case{1500, 10, "B"}, Case{1040, 10, "A"}, Case{1060, 10, "B"},
                       Case{1050, 10, "A"} /* equidistant: the earlier */, Case{2500, 2500, "B"}}) {
    EXPECT_EQ(monitor_at(two, c.x, c.y)->name, c.want) << c.x << "," << c.y;
  }
  // One display takes every point.
  const std::vector<MonitorInfo> one = {display("only", 0, 0, 100, 100)};
  EXPECT_EQ(monitor_at(one, -5000, 9000)->name, "only");
}

TEST(WidgetGeometry, ADropSnapsOntoEdgesCloserThan12Dip) {
  for (const double scale : {1.0, 2.0}) {
    const auto layout = one_display(scale);
    const double d = std::round(scale * 38);
    const double snap = scale * 12;
    const double right = 1920 - d;
    const double bottom = 1040 - d;
    const Placement cached = place(layout, {500, 500});  // disc offset 0
    struct Case {
      double x, y, want_x, want_y;
    };
    const Case cases[] = {
        {snap - 1, 300, 0, 300},                      // 11 DIP: onto the left edge
        {snap, 300, snap, 300},                       // 12 DIP: stays
        {right - (snap - 1), 300, right, 300},        // onto the right edge
        {right - snap, 300, right - snap, 300},       // stays
        {300, bottom - (snap - 1), 300, bottom},      // onto the bottom edge
        {-50, -50, 0, 0},                             // outside: kept in, at the corner
    };
    for (const auto& c : cases) {
      EXPECT_EQ(snapped_drop(layout.monitors, {500, 500}, {c.x, c.y}, cached, WidgetSize::M),
                (Point{c.want_x, c.want_y}))
          << "scale " << scale << " at " << c.x << "," << c.y;
    }
  }
}

TEST(WidgetGeometry, TheDropPointIsTheDiscNotTheWindowCorner) {
  const auto layout = one_display();
  const Placement cached = place(layout, {1858, 978});  // pill to the left: disc 384 px in
  EXPECT_EQ(snapped_drop(layout.monitors, {1858, 978}, {1000, 500}, cached, WidgetSize::M), (Point{1384, 500}));
}

TEST(WidgetGeometry, ALockedWidgetSitsInTheCornerBesideTheTaskbar) {
  struct Case {
    std::optional<platform::TaskbarEdge> edge;
    bool auto_hidden;
    double scale;
    Point want;
  };
  const double bottom_y = 1040 - 38 - 8;
  const Case cases[] = {
      {std::nullopt, false, 1.0, {1920 - 38 - 8, bottom_y}},
      {platform::TaskbarEdge::Bottom, false, 1.0, {1920 - 38 - 8, bottom_y}},
      {platform::TaskbarEdge::Left, false, 1.0, {8, bottom_y}},
      {platform::TaskbarEdge::Left, true, 1.0, {10, 1040 - 38 - 10}},
      {platform::TaskbarEdge::Top, false, 1.0, {1920 - 38 - 8, 8}},
      {platform::TaskbarEdge::Left, false, 1.5, {12, 1040 - 57 - 12}},
  };
  for (const auto& c : cases) {
    ScreenLayout layout = one_display(c.scale);
    if (c.edge) layout.taskbars.push_back({"DP-1", c.auto_hidden, *c.edge});
    const Placement p = place(layout, {400, 400}, false, false, WidgetSize::M, /*locked=*/true);
    EXPECT_EQ((Point{p.x + p.disc_left, p.y}), c.want) << int(c.edge.value_or(platform::TaskbarEdge::Right));
  }
}

TEST(WidgetGeometry, DefaultCornerAndFollowingTheCursor) {
  std::vector<MonitorInfo> two = {display("A", 0, 0, 1920, 1080), display("B", 1920, 0, 1280, 1024, 2.0, true)};
  // The primary display's corner, 24 DIP in.
  EXPECT_EQ(default_corner(two, WidgetSize::M), (Point{1920 + 1280 - 76 - 48, 984 - 76 - 48}));
  two[1].primary = false;
  EXPECT_EQ(default_corner(two, WidgetSize::M), (Point{1920 - 38 - 24, 1040 - 38 - 24}));

  // The cursor on the anchor's display: nothing changes.
  EXPECT_FALSE(follow_cursor_anchor(two, {1000, 500}, {10, 10}, WidgetSize::M).has_value());
  // On the other display: the same place in its work area.
  const auto moved = follow_cursor_anchor(two, {1920 - 38, 1040 - 38}, {2000, 10}, WidgetSize::M);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (Point{1920 + 1280 - 38, 984 - 38}));
}

}  // namespace
}  // namespace quillora::widget
