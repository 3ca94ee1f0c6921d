#pragma once
// Where the widget window sits and which part of it shows. The window is as
// wide as the widest pill and as tall as the disc; the disc stays at the
// user's anchor, the window extends to the side with more room, and a region
// clips it to a circle (closed) or a rounded rectangle (open pill).
//
// Everything here is in physical screen pixels; a display's scale is its DPI
// divided by 96. Rounding is to the nearest integer, halves away from zero.
// The functions read the displays and the view's few inputs and return
// values; the view applies them.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_layout.h"
#include "store/settings.h"

namespace quillora::widget {

using platform::MonitorInfo;
using platform::ScreenLayout;
using store::WidgetSize;

// Window sizes in device-independent pixels; the page paints 2 less.
struct WidgetDips {
  double disc = 0;       // disc window size
  double pill = 0;       // pill window width
  double live_pill = 0;  // pill window width while live text shows
};
WidgetDips widget_dips(WidgetSize size);

inline constexpr double kLockedCornerMargin = 8;  // plus 2 physical pixels beside an auto-hidden taskbar
inline constexpr double kDefaultCornerMargin = 24;
inline constexpr double kSnapDistance = 12;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A display's work area: x, y, width, height.
struct Area {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Area&) const = default;
};
// The work area used when no display is known.
inline constexpr Area kNoDisplayArea{0, 0, 1280, 720};

// Nearest integer, halves away from zero.
double round_half_away(double v);
// To a 32-bit integer: saturating, NaN as 0.
int32_t to_i32(double v);

Area work_area(const MonitorInfo& monitor);
// The display containing the point; else the only one; else the nearest
// (earlier on ties); none without displays.
const MonitorInfo* monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y);
Area work_area_at(const std::vector<MonitorInfo>& monitors, double x, double y);
// The scale of the display at the point, 1.0 without displays.
double scale_at(const std::vector<MonitorInfo>& monitors, double x, double y);
// The disc window size on the display at the point, in physical pixels.
double disc_pixels_at(const std::vector<MonitorInfo>& monitors, Point p, WidgetSize size);

// Keeps a d-sized disc inside the area.
Point clamp_to_area(const Area& area, double x, double y, double d);
Point position_from_fractions(const Area& area, double fx, double fy, double d);
// The anchor's place in the free part of the area, each 0 to 1.
Point fractions_in_area(const Area& area, Point anchor, double d);

// 0: ellipse, 1: rounded rectangle; relative to the window's top-left corner.
struct WindowRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  uint8_t rounded = 0;
  int32_t height = 0;
  bool operator==(const WindowRegion&) const = default;
};

struct Placement {
  double x = 0, y = 0, width = 0, height = 0;  // the window rectangle
  double disc_left = 0, disc_top = 0;           // the disc inside the window
  double disc_size = 0;
  WindowRegion region;
  bool placed = false;  // set by the view once applied
  bool expanded = false;
  bool expand_left = false;
  bool operator==(const Placement&) const = default;
};

// What the placement reads of the widget view.
struct GeometryInput {
  Point anchor;
  WidgetSize size = WidgetSize::M;
  bool lock_position = false;
  bool open = false;       // the pill is to be open (the view's target-open rule)
  bool live_text = false;  // live text is shown in the open pill
};

Placement compute_placement(const ScreenLayout& layout, const GeometryInput& input);
// The open pill's region for a requested width, kept between the disc's
// height and the room on the pill's side.
WindowRegion pill_region(const Placement& placement, double requested_width);

// Where a dropped disc lands: the drop point (window corner plus the disc's
// offset in the cached placement) kept in its display's work area and snapped
// onto an edge closer than 12 DIP (scale of the anchor before the drag).
Point snapped_drop(const std::vector<MonitorInfo>& monitors, Point anchor_before, Point window_corner,
                   const Placement& cached, WidgetSize size);

// The anchor moved to the cursor's display at the same place in its work
// area; none when the cursor is on the anchor's display.
std::optional<Point> follow_cursor_anchor(const std::vector<MonitorInfo>& monitors, Point anchor, Point cursor,
                                          WidgetSize size);

// 24 DIP in from the right and bottom of the primary (else first) display's
// work area; none without displays.
std::optional<Point> default_corner(const std::vector<MonitorInfo>& monitors, WidgetSize size);

}  // namespace quillora::widget
