/*
 * Works out the widget window's rectangle and clip region from an anchor, the displays and the
 * size setting, without keeping any state. compute_placement is the main path: it finds the
 * display at the anchor, scales the sizes, keeps the disc inside the work area, picks the side to
 * grow towards and lets pill_region cut the open pill. The last three functions produce new
 * anchors after a drop, when the cursor changes display, or when a default is needed. monitor_at
 * decides which display a point belongs to, except in default_corner, which looks for the primary
 * one.
 */
#include "widget/widget_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::widget {

WidgetDips widget_dips(WidgetSize size) {
  switch (size) {
    case WidgetSize::S:
      return {32, 182, 346};
    case WidgetSize::L:
      return {46, 262, 498};
    // M leaves the switch and shares its sizes with any value that matches no case.
    case WidgetSize::M:
      break;
  }
  return {38, 222, 422};
}

double round_half_away(double v) { return std::round(v); }

int32_t to_i32(double v) {
  // NaN fails both comparisons below and would reach the cast. Casting NaN or an out-of-range
  // double to an integer is undefined, so these tests must come first.
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  // The cast drops the fraction, so -3.7 becomes -3. Callers that want the nearest integer round
  // beforehand.
  return static_cast<int32_t>(v);
}

namespace {

// right − left, saturated to the 32-bit range.
double span(int32_t from, int32_t to) { return double(to_i32(double(int64_t(to) - int64_t(from)))); }

// Distance from v to [lo, hi]: the larger of the distance before lo and beyond hi.
double axis_distance(double v, double lo, double hi) { return std::max({lo - v, v - hi, 0.0}); }

}  // namespace

Area work_area(const MonitorInfo& m) {
  return {double(m.work.left), double(m.work.top), span(m.work.left, m.work.right),
          span(m.work.top, m.work.bottom)};
}

// The result points into the vector passed in, so it is valid only while that vector lives and is
// not changed.
const MonitorInfo* monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    const double left = m.monitor.left, top = m.monitor.top;
    const double width = span(m.monitor.left, m.monitor.right), height = span(m.monitor.top, m.monitor.bottom);
    // Right and bottom edges are excluded, so displays side by side do not both claim a point:
    // with one covering 0 to 1920 and the next starting at 1920, x = 1920 belongs to the second.
    if (left <= x && x < left + width && top <= y && y < top + height) return &m;
  }
  if (monitors.empty()) return nullptr;
  if (monitors.size() == 1) return &monitors.front();
  const MonitorInfo* best = nullptr;
  double best_distance = 0;
  for (const auto& m : monitors) {
    const double left = m.monitor.left, top = m.monitor.top;
    const double dx = axis_distance(x, left, left + span(m.monitor.left, m.monitor.right));
    const double dy = axis_distance(y, top, top + span(m.monitor.top, m.monitor.bottom));
    // For a 1920x1080 display at the origin, the point (-30, 1120) is 30 off in x and 40 off in y,
    // so its distance is 50.
    const double distance = std::hypot(dx, dy);
    // The first display must be taken unconditionally, because best_distance starts at 0 and no
    // distance is below that.
    if (!best || distance < best_distance) {
      best = &m;
      best_distance = distance;
    }
  }
  return best;
}

Area work_area_at(const std::vector<MonitorInfo>& monitors, double x, double y) {
  // The display is chosen by its full rectangle, not its work area, so a point on the taskbar
  // still finds its own display.
  const MonitorInfo* m = monitor_at(monitors, x, y);
  return m ? work_area(*m) : kNoDisplayArea;
}

double scale_at(const std::vector<MonitorInfo>& monitors, double x, double y) {
  const MonitorInfo* m = monitor_at(monitors, x, y);
  return m ? m->scale : 1.0;
}

double disc_pixels_at(const std::vector<MonitorInfo>& monitors, Point p, WidgetSize size) {
  // At scale 1.25 the medium disc is 1.25 * 38 = 47.5, which rounds to 48.
  return round_half_away(scale_at(monitors, p.x, p.y) * widget_dips(size).disc);
}

Point clamp_to_area(const Area& a, double x, double y, double d) {
  // In a 1920 wide area at 0, a disc of 38 may start from 0 to 1882, so x = 1900 becomes 1882.
  // When the disc is larger than the area, the inner max leaves no free room and the result is the
  // area's own corner.
  return {std::min(a.x + std::max(a.width - d, 0.0), std::max(a.x, x)),
          std::min(a.y + std::max(a.height - d, 0.0), std::max(a.y, y))};
}

Point position_from_fractions(const Area& a, double fx, double fy, double d) {
  return clamp_to_area(a, a.x + std::max(a.width - d, 0.0) * fx, a.y + std::max(a.height - d, 0.0) * fy, d);
}

Point fractions_in_area(const Area& a, Point anchor, double d) {
  // The divisor is at least 1, so an area the disc fills completely does not cause a division by
  // zero.
  return {std::clamp((anchor.x - a.x) / std::max(a.width - d, 1.0), 0.0, 1.0),
          std::clamp((anchor.y - a.y) / std::max(a.height - d, 1.0), 0.0, 1.0)};
}

namespace {

// The corner a locked widget sits in, beside the display's taskbar.
Point locked_corner(const ScreenLayout& layout, Point anchor, WidgetSize size) {
  // The anchor only selects the display; where it lies on that display does not affect the corner.
  const Area a = work_area_at(layout.monitors, anchor.x, anchor.y);
  const MonitorInfo* m = monitor_at(layout.monitors, anchor.x, anchor.y);
  std::optional<platform::TaskbarEdge> edge;
  bool auto_hidden = false;
  if (m) {
    for (const auto& t : layout.taskbars) {
      if (t.monitor == m->name) {
        edge = t.edge;
        auto_hidden = t.auto_hidden;
        break;
      }
    }
  }
  const double scale = scale_at(layout.monitors, anchor.x, anchor.y);
  const double d = round_half_away(scale * widget_dips(size).disc);
  // The margin grows with the scale but the extra 2 does not: at scale 1.5 it is 12, or 14 beside
  // an auto-hidden taskbar.
  const double margin = scale * kLockedCornerMargin + (auto_hidden ? 2 : 0);
  double x = a.x + a.width - d - margin;
  double y = a.y + a.height - d - margin;
  // Bottom right is the default. A left taskbar moves the disc to the bottom left and a top one to
  // the top right. With no matching taskbar the optional is empty, both comparisons are false and
  // the default stands.
  if (edge == platform::TaskbarEdge::Left) x = a.x + margin;
  if (edge == platform::TaskbarEdge::Top) y = a.y + margin;
  return clamp_to_area(a, x, y, d);
}

}  // namespace

Placement compute_placement(const ScreenLayout& layout, const GeometryInput& in) {
  const auto& monitors = layout.monitors;
  const WidgetDips dips = widget_dips(in.size);
  const Point anchor = in.lock_position ? locked_corner(layout, in.anchor, in.size) : in.anchor;

  const Area w = work_area_at(monitors, anchor.x, anchor.y);
  const double scale = scale_at(monitors, anchor.x, anchor.y);
  const double disc = round_half_away(scale * dips.disc);
  // The disc's side shrinks to fit a small work area but never falls below 1, so the window keeps
  // a height.
  const double e = std::max(std::min({disc, w.width, w.height}), 1.0);
  const Point d = clamp_to_area(w, anchor.x, anchor.y, e);
  // Both pill widths count whether or not the pill is open, so opening it or showing live text
  // changes only the region and not the window's width.
  const double width = std::min(
      w.width, std::max({round_half_away(scale * dips.pill), round_half_away(scale * dips.live_pill), e}));
  const double room_left = d.x - w.x;
  const double room_right = w.x + w.width - d.x - e;
  // Equal room on both sides grows to the right. With a medium disc at x = 1800 in a 1920 wide
  // area at scale 1, there is 1800 on the left and 82 on the right, so the window grows left and
  // starts at 1800 + 38 - 422 = 1416.
  const bool expand_left = width > e && room_left > room_right;
  double x = expand_left ? d.x + e - width : d.x;
  // Neither side may have enough room. In a 600 wide area a disc at 250 grows right, but the
  // window is pulled back from 250 to 178. The inner max keeps the bounds in the order std::clamp
  // requires.
  x = std::clamp(x, w.x, std::max(w.x, w.x + w.width - width));

  Placement p;
  p.x = x;
  p.y = d.y;
  p.width = width;
  p.height = e;
  // Taken from the final x, so the disc stays at its place on the screen however the window was
  // shifted; in the 600 wide case it is 250 - 178 = 72.
  p.disc_left = d.x - x;
  p.disc_top = 0;
  p.disc_size = disc;
  p.expand_left = expand_left;
  p.expanded = in.open;
  if (in.open) {
    // pill_region reads the height, width, disc fields and side from p, so they must be set before
    // this call.
    p.region = pill_region(p, round_half_away(scale * (in.live_text ? dips.live_pill : dips.pill)));
  } else {
    // The fields run x, y, width, rounded, height, so the fourth value selects the ellipse and the
    // fifth is the height.
    p.region = WindowRegion{to_i32(p.disc_left), 0, to_i32(disc), 0, to_i32(disc)};
  }
  return p;
}

WindowRegion pill_region(const Placement& p, double requested) {
  const double h = p.height;
  const double right_edge = p.disc_left + p.disc_size;
  // The pill always covers the disc: it runs from the disc's right edge leftwards, or from its
  // left edge rightwards to the window's end.
  const double room = p.expand_left ? right_edge : p.width - p.disc_left;
  const double lower = std::min(h, room);
  const double upper = std::max(room, lower);
  // With height 38 and room 422, a request of 10 gives 38, 222 stays and 900 gives 422. Growing
  // left with the right edge at 422, the 222 wide pill starts at x = 200.
  const double w = std::min(upper, std::max(lower, requested));
  const double x = p.expand_left ? right_edge - w : p.disc_left;
  return WindowRegion{to_i32(x), 0, to_i32(w), 1, to_i32(h)};
}

Point snapped_drop(const std::vector<MonitorInfo>& monitors, Point anchor_before, Point window_corner,
                   const Placement& cached, WidgetSize size) {
  // Turns the window's corner into the disc's corner, since a window that grew left starts well
  // before its disc.
  const Point point{window_corner.x + cached.disc_left, window_corner.y + cached.disc_top};
  const double scale = scale_at(monitors, anchor_before.x, anchor_before.y);
  const double d = round_half_away(scale * widget_dips(size).disc);
  const double snap = scale * kSnapDistance;
  const Area a = work_area_at(monitors, point.x, point.y);
  const Point c = clamp_to_area(a, point.x, point.y, d);
  auto snapped = [&](double v, double lo, double extent) {
    const double hi = lo + std::max(extent - d, 0.0);
    // The comparison is strict and the near edge is tested first. At scale 1 with a far limit of
    // 1882, a drop at 1875 is 7 away and moves to 1882, while one at 1870 is exactly 12 away and
    // stays.
    if (v - lo < snap) return lo;
    if (hi - v < snap) return hi;
    return v;
  };
  return {snapped(c.x, a.x, a.width), snapped(c.y, a.y, a.height)};
}

std::optional<Point> follow_cursor_anchor(const std::vector<MonitorInfo>& monitors, Point anchor, Point cursor,
                                          WidgetSize size) {
  const Area a = work_area_at(monitors, anchor.x, anchor.y);
  const Area b = work_area_at(monitors, cursor.x, cursor.y);
  // Areas are compared by value. Without displays both are kNoDisplayArea, so the anchor is left
  // alone.
  if (a == b) return std::nullopt;
  const double t = disc_pixels_at(monitors, anchor, size);
  const Point f = fractions_in_area(a, anchor, t);
  // The disc size of the anchor's display is used on both sides. With a 38 disc, x = 941 in a 1920
  // wide area is halfway, and in a 2560 wide area starting at 1920 that becomes 1920 + 2522 * 0.5
  // = 3181.
  return position_from_fractions(b, f.x, f.y, t);
}

std::optional<Point> default_corner(const std::vector<MonitorInfo>& monitors, WidgetSize size) {
  if (monitors.empty()) return std::nullopt;
  const MonitorInfo* m = &monitors.front();
  for (const auto& candidate : monitors) {
    if (candidate.primary) {
      m = &candidate;
      break;
    }
  }
  const double s = m->scale;
  const Area a = work_area(*m);
  const double d = round_half_away(s * widget_dips(size).disc);
  const double margin = s * kDefaultCornerMargin;
  // A 1920 wide area at 0 with scale 1 and a medium disc gives x = 1920 - 38 - 24 = 1858. Clamping
  // matters when the area is too small for disc and margin together.
  return clamp_to_area(a, a.x + a.width - d - margin, a.y + a.height - d - margin, d);
}

}  // namespace quillora::widget
